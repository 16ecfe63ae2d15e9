// The dictionary and support cards against a real loopback backend (fetch as the
// test browser does it, CORS included).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { start_backend_peer } from "../browser/backend_peer.mjs";
import { $, open_settings, settle } from "./settings_page.js";

const TOKEN = "tok-123";
let peer;

beforeAll(async () => {
  peer = await start_backend_peer({ origin: location.origin, token: TOKEN });
});
afterAll(() => peer.close());

beforeEach(() => {
  peer.state.requests.length = 0;
  peer.state.messages.length = 0;
  peer.state.scripted.length = 0;
  peer.set_terms([]);
  peer.set_token(TOKEN);
});

async function open({ token = TOKEN, terms = [] } = {}) {
  peer.set_terms(terms);
  vi.stubEnv("VITE_TAVRINE_BACKEND", `${peer.url}/`);
  window.__TAVRINE_TEST_HOOKS__ = { access_token: () => token };
  const shell = await open_settings();
  delete window.__TAVRINE_TEST_HOOKS__;
  await until(() => peer.requests.length > 0 || token === null);
  await settle();
  return shell;
}

// Network answers take real time, a busy machine's much more.
async function until(condition) {
  await vi.waitFor(() => {
    if (!condition()) throw new Error("not yet");
  }, { timeout: 30_000, interval: 5 });
}

const chips = () => [...document.querySelectorAll("#vocab-list .vocab-chip")].map((c) => c.firstChild.textContent);
const vocab_status = () => $("vocab-status").textContent;

function type_term(text) {
  $("vocab-input").value = text;
}

async function add_by(how) {
  const before = peer.requests.length;
  if (how === "enter") {
    $("vocab-input").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  } else {
    $("vocab-add-btn").click();
  }
  await until(() => peer.requests.length > before);
  await until(() => !$("vocab-add-btn").disabled);
  await settle();
}

describe("dictionary", () => {
  it("lists the terms at load, with the credential, as text", async () => {
    await open({ terms: ["Figma", "<b>bold</b>", "Layla Haddad"] });
    expect(chips()).toEqual(["Figma", "<b>bold</b>", "Layla Haddad"]);
    expect(document.querySelector("#vocab-list b")).toBeNull();
    expect(peer.requests[0]).toMatchObject({
      path: "/functions/v1/vocab",
      authorization: `Bearer ${TOKEN}`,
      content_type: "application/json",
      raw: '{"action":"list"}',
    });
    const remove = document.querySelector(".vocab-chip button");
    expect(remove.textContent).toBe("✕");
    expect(remove.title).toBe("Remove");
  });

  it("without a user nothing is sent, the list stays empty and an add fails plainly", async () => {
    await open({ token: null, terms: ["Figma"] });
    expect(chips()).toEqual([]);
    type_term("Notion");
    $("vocab-add-btn").click();
    await settle();
    expect(peer.requests).toEqual([]);
    expect(vocab_status()).toBe("Couldn't save — check your connection.");
    expect($("vocab-input").value).toBe("Notion");
  });

  it.each([["enter"], ["click"]])("an add by %s trims, sends, empties the field and draws the answer", async (how) => {
    await open({ terms: ["Figma"] });
    type_term("   Notion  ");
    await add_by(how);
    expect(peer.requests.at(-1).raw).toBe('{"action":"add","term":"Notion"}');
    expect($("vocab-input").value).toBe("");
    expect(vocab_status()).toBe("");
    expect(chips()).toEqual(["Figma", "Notion"]);
  });

  it("a blank term sends nothing and keeps the field", async () => {
    await open();
    const sent = peer.requests.length;
    type_term("    ");
    $("vocab-add-btn").click();
    await settle();
    expect(peer.requests.length).toBe(sent);
    expect($("vocab-input").value).toBe("    ");
  });

  it.each([
    ["a duplicate", ["Figma"], "figma", "Already in your dictionary.", ["Figma"]],
    ["a full dictionary", Array.from({ length: 50 }, (_, i) => `term ${i}`), "one more",
      "Dictionary is full (50 terms).", Array.from({ length: 50 }, (_, i) => `term ${i}`)],
  ])("%s: the status, the field emptied, the list as answered", async (_, terms, typed, text, shown) => {
    await open({ terms });
    type_term(typed);
    await add_by("click");
    expect(vocab_status()).toBe(text);
    expect($("vocab-input").value).toBe("");
    expect(chips()).toEqual(shown);
  });

  it.each([
    ["a server error", { status: 500, body: "oops" }],
    ["a body that is no JSON", { status: 200, body: "<html>hi</html>", type: "text/html" }],
    ["JSON without terms", { status: 200, body: '{"result":"added"}' }],
    ["a dropped connection", { drop: true }],
    ["a refused token", { status: 401, body: '{"error":"unauthorized"}' }],
  ])("an add that meets %s fails plainly and keeps the term", async (_, reply) => {
    await open({ terms: ["Figma"] });
    peer.script("/functions/v1/vocab", reply);
    type_term("Notion");
    await add_by("click");
    expect(vocab_status()).toBe("Couldn't save — check your connection.");
    expect($("vocab-input").value).toBe("Notion");
    expect(chips()).toEqual(["Figma"]);
  });

  it("a slow add keeps the button disabled until the answer, and keeps a term typed meanwhile", async () => {
    await open();
    peer.script("/functions/v1/vocab", { delay_ms: 150 });
    type_term("Notion");
    $("vocab-add-btn").click();
    await settle();
    expect($("vocab-add-btn").disabled).toBe(true);
    type_term("Miro");
    await until(() => !$("vocab-add-btn").disabled);
    await settle();
    expect(chips()).toEqual(["Notion"]);
    expect($("vocab-input").value).toBe("Miro");
  });

  it("remove sends the id as given and redraws; a failed remove keeps the chip", async () => {
    await open({ terms: ["Figma", "Notion"] });
    const [, second] = peer.state.terms;
    document.querySelectorAll(".vocab-chip button")[1].click();
    await until(() => chips().length === 1);
    expect(peer.requests.at(-1).raw).toBe(JSON.stringify({ action: "remove", id: second.id }));
    expect(chips()).toEqual(["Figma"]);
    peer.script("/functions/v1/vocab", { status: 503, body: "" });
    const sent = peer.requests.length;
    document.querySelector(".vocab-chip button").click();
    await until(() => peer.requests.length > sent);
    await settle(8);
    expect(chips()).toEqual(["Figma"]);
    expect(vocab_status()).toBe("");
  });

  it("a status and the tooltips keep their language after a switch until written again", async () => {
    await open({ terms: ["Figma"] });
    type_term("figma");
    await add_by("click");
    document.querySelector('[data-lang="ar"]').click();
    expect(vocab_status()).toBe("Already in your dictionary.");
    expect(document.querySelector(".vocab-chip button").title).toBe("Remove");
    expect($("vocab-add-btn").textContent).toBe("أضف");
    type_term("Notion");
    await add_by("click");
    expect(vocab_status()).toBe("");
    expect(document.querySelector(".vocab-chip button").title).toBe("احذف");
  });

  it("the field takes at most 64 characters", async () => {
    await open();
    expect($("vocab-input").maxLength).toBe(64);
  });
});

describe("support", () => {
  const line = () => [$("support-status").textContent, $("support-status").className];

  async function open_card(options) {
    await open(options);
    $("btn-support").click();
  }

  async function send() {
    const before = peer.requests.length;
    window.sendSupportMsg();
    await until(() => peer.requests.length > before);
    await until(() => !$("btn-support-send").disabled);
    await settle();
  }

  it("the toggle opens the card reset, in the current language, and closes it", async () => {
    await open();
    document.querySelector('[data-lang="ar"]').click();
    $("btn-support").click();
    expect($("support-card").style.display).toBe("block");
    expect($("support-msg").placeholder).toBe("اكتب مشكلتك هنا…");
    $("support-msg").value = "draft";
    $("support-status").textContent = "old";
    $("support-status").className = "micro err";
    $("btn-support").click();
    expect($("support-card").style.display).toBe("none");
    expect($("support-msg").value).toBe("draft");
    $("btn-support").click();
    expect($("support-msg").value).toBe("");
    expect(line()).toEqual(["", "micro"]);
  });

  it("a blank message is refused in coral and nothing is sent", async () => {
    await open_card();
    const sent = peer.requests.length;
    $("support-msg").value = "  \n ";
    window.sendSupportMsg();
    await settle();
    expect(line()).toEqual(["Please enter your message.", "micro err"]);
    expect(peer.requests.length).toBe(sent);
  });

  it("a message is sent trimmed with the credential; success is teal and empties the field", async () => {
    await open_card();
    peer.script("/functions/v1/support", { delay_ms: 100 });
    $("support-msg").value = "  it <b>broke</b>  ";
    window.sendSupportMsg();
    await settle();
    expect($("btn-support-send").className).toBe("btn loading");
    expect($("btn-support-send").disabled).toBe(true);
    expect(line()).toEqual(["Sending…", "micro"]);
    await until(() => !$("btn-support-send").disabled);
    await settle();
    expect(line()).toEqual(["Got it — we'll be in touch.", "micro ok"]);
    expect($("support-msg").value).toBe("");
    expect($("btn-support-send").className).toBe("btn");
    expect(peer.messages).toEqual(["it <b>broke</b>"]);
    expect(peer.requests.at(-1)).toMatchObject({ authorization: `Bearer ${TOKEN}`, raw: '{"message":"it <b>broke</b>"}' });
  });

  it.each([
    ["a server error", { status: 500, body: "" }],
    ["a dropped connection", { drop: true }],
    ["a refused token", { status: 403, body: "" }],
  ])("%s fails in coral and keeps the message", async (_, reply) => {
    await open_card();
    peer.script("/functions/v1/support", reply);
    $("support-msg").value = "help";
    await send();
    expect(line()).toEqual(["Couldn't send — check your connection.", "micro err"]);
    expect($("support-msg").value).toBe("help");
  });

  it("a body that is no JSON does not matter on success", async () => {
    await open_card();
    peer.script("/functions/v1/support", { status: 200, body: "thanks!", type: "text/plain" });
    $("support-msg").value = "help";
    await send();
    expect(line()).toEqual(["Got it — we'll be in touch.", "micro ok"]);
  });

  it("without a user the send fails at once and keeps the message", async () => {
    await open_card({ token: null });
    $("support-msg").value = "help";
    window.sendSupportMsg();
    await settle();
    expect(line()).toEqual(["Couldn't send — check your connection.", "micro err"]);
    expect($("btn-support-send").disabled).toBe(false);
    expect($("support-msg").value).toBe("help");
    expect(peer.requests).toEqual([]);
  });
});
