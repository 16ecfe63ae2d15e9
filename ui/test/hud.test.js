import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { install_fake_shell } from "./fake_shell.js";
import { load_body } from "./page_dom.js";

const HUD = "tavrine://hud";
const CLICK_THROUGH = "plugin:window|set_ignore_cursor_events";
const GENERIC = "حدث خطأ غير متوقع — حاول مرة أخرى";
const WORDS = ["يحلّل", "يترجم", "ينقّح"];

let shell;
let page;
const $ = (id) => document.getElementById(id);
const on = (id) => $(id).classList.contains("on");
const flush = () => vi.advanceTimersByTimeAsync(0);

async function load_page(setup = () => {}) {
  vi.resetModules();
  vi.useFakeTimers();
  load_body("hud.html");
  shell = install_fake_shell({ label: "hud" });
  setup(shell);
  page = await import("../src/hud.js");
  await flush();
}

async function send(payload) {
  shell.deliver(HUD, payload);
  await flush();
}

// The last click-through value the page asked for, or undefined.
function click_through() {
  return shell.calls.filter((c) => c.cmd === CLICK_THROUGH).at(-1)?.args.value;
}

// What the pill shows, in one comparable record.
function view() {
  return {
    pill: on("pill"),
    stage: on("stage"),
    wave: $("wave").className,
    status: $("status").className,
    word: $("status").textContent,
    line: on("line") ? $("line").textContent : null,
    mark: $("line").querySelector("span")?.className ?? null,
    arabic: on("arabic") ? $("arabic").textContent : null,
    close: on("hud-x"),
    through: click_through(),
  };
}

beforeEach(() => load_page());
afterEach(() => vi.useRealTimers());

describe("start-up", () => {
  it("subscribes once to the HUD event and paints nothing", () => {
    expect(shell.calls).toEqual([
      { cmd: "plugin:event|listen", args: { event: HUD, target: { kind: "Any" }, handler: 1 } },
    ]);
    const texts = [...document.body.querySelectorAll("*")].filter((e) => e.id !== "pill" && e.textContent);
    expect(texts.map((e) => e.id)).toEqual(["hud-x"]);
    expect($("hud-x").textContent).toBe("✕");
    expect($("hud-x").getAttribute("aria-label")).toBe("close");
    expect($("wave").querySelectorAll("i")).toHaveLength(11);
    expect(on("pill")).toBe(false);
  });

  it("shows its states although every click-through switch fails", async () => {
    await load_page((s) => s.on(CLICK_THROUGH, () => ({ err: "not granted" })));
    await send({ state: "error", message: "x" });
    expect(view()).toMatchObject({ pill: true, close: true, through: false });
    await send({ state: "listening" });
    expect(view()).toMatchObject({ pill: true, word: "يستمع", close: false });
  });

  it("stays quiet when its subscription is refused", async () => {
    await load_page((s) => s.on("plugin:event|listen", () => ({ err: "not granted" })));
    expect(shell.calls.map((c) => c.cmd)).toEqual(["plugin:event|listen"]);
    expect(on("pill")).toBe(false);
  });
});

describe("states", () => {
  const base = { pill: true, stage: false, wave: "", status: "", word: "", line: null, mark: null, arabic: null, close: false, through: true };
  it.each([
    ["listening", { state: "listening" },
      { stage: true, wave: "on", status: "on listen", word: "يستمع" }],
    ["processing", { state: "processing" },
      { stage: true, wave: "on slow", status: "on proc", word: WORDS[0] }],
    ["done", { arabic: "مرحبا بالعالم", english: "Hello world", state: "done" },
      { line: "✓ Hello world", mark: "mark ok", arabic: "مرحبا بالعالم" }],
    ["done, empty arabic", { arabic: "", english: "Hi", state: "done" }, { line: "✓ Hi", mark: "mark ok" }],
    ["done, nothing given", { state: "done" }, { line: "✓ ", mark: "mark ok" }],
    ["done, null members", { state: "done", english: null, arabic: null }, { line: "✓ ", mark: "mark ok" }],
    ["canceled", { state: "canceled" }, { line: "✕ أُلغي التسجيل — لم يُكتب شيء", mark: "mark err" }],
    ["error", { message: "request timeout", state: "error" },
      { line: "✗ تأخر الاتصال — حاول مرة أخرى", mark: "mark err", arabic: "request timeout", close: true, through: false }],
    ["error without message", { state: "error" },
      { line: `✗ ${GENERIC}`, mark: "mark err", arabic: "error", close: true, through: false }],
    ["error with empty message", { message: "", state: "error" },
      { line: `✗ ${GENERIC}`, mark: "mark err", arabic: "", close: true, through: false }],
  ])("%s", async (_name, payload, expected) => {
    await send(payload);
    expect(view()).toEqual({ ...base, ...expected });
  });

  it.each([
    ["hide", { state: "hide" }],
    ["empty state", { state: "" }],
    ["other letter case", { state: "Done", english: "x" }],
    ["no state", {}],
    ["null payload", null],
    ["text payload", "listening"],
  ])("%s hides the pill at once", async (_name, payload) => {
    await send({ state: "error", message: "x" });
    await send(payload);
    expect(view()).toMatchObject({ pill: false, close: false, through: true });
  });

  it("puts every outside text in as text, never as markup", async () => {
    const markup = '<img src=x onerror="1"><b>bold</b>';
    await send({ state: "done", english: markup, arabic: markup });
    expect($("line").textContent).toBe(`✓ ${markup}`);
    await send({ state: "error", message: markup });
    expect($("arabic").textContent).toBe(markup);
    expect(document.querySelectorAll("#pill img, #pill b")).toHaveLength(0);
  });

  it("moves from listening to processing with the wave slowed and the word changed at once", async () => {
    await send({ state: "listening" });
    await send({ state: "processing" });
    expect(view()).toMatchObject({ wave: "on slow", status: "on proc", word: WORDS[0] });
  });
});

describe("timers", () => {
  it("cycles the processing words every 1100 ms from the first, and restarts on a new processing", async () => {
    await send({ state: "processing" });
    const seen = [$("status").textContent];
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(1100);
      seen.push($("status").textContent);
    }
    expect(seen).toEqual([WORDS[0], WORDS[1], WORDS[2], WORDS[0]]);
    await vi.advanceTimersByTimeAsync(1100);
    await send({ state: "processing" });
    expect($("status").textContent).toBe(WORDS[0]);
    await vi.advanceTimersByTimeAsync(1099);
    expect($("status").textContent).toBe(WORDS[0]);
    await vi.advanceTimersByTimeAsync(1);
    expect($("status").textContent).toBe(WORDS[1]);
  });

  it.each([
    ["done", { state: "done", english: "x" }, 3000],
    ["canceled", { state: "canceled" }, 1200],
    ["error", { state: "error", message: "x" }, 20000],
  ])("hides %s after %i ms", async (_name, payload, ms) => {
    await send(payload);
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(on("pill")).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(view()).toMatchObject({ pill: false, close: false, through: true });
    expect(vi.getTimerCount()).toBe(0);
  });

  it("leaves no timer behind once a state has been replaced", async () => {
    await send({ state: "processing" });
    await send({ state: "hide" });
    expect(vi.getTimerCount()).toBe(0);
    await send({ state: "done", english: "x" });
    await vi.advanceTimersByTimeAsync(1000);
    await send({ state: "listening" });
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(view()).toMatchObject({ pill: true, word: "يستمع" });
  });

  it("makes the window click-through again at once when listening follows an error", async () => {
    await send({ state: "error", message: "x" });
    expect(view()).toMatchObject({ close: true, through: false });
    await vi.advanceTimersByTimeAsync(5000);
    await send({ state: "listening" });
    expect(view()).toMatchObject({ close: false, through: true, pill: true });
    const switches = shell.calls.filter((c) => c.cmd === CLICK_THROUGH).length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(shell.calls.filter((c) => c.cmd === CLICK_THROUGH)).toHaveLength(switches);
    expect(on("pill")).toBe(true);
  });

  it("dismisses on a close click and cancels the error timer", async () => {
    await send({ state: "error", message: "x" });
    $("hud-x").click();
    await flush();
    expect(view()).toMatchObject({ pill: false, close: false, through: true });
    const count = shell.calls.length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(shell.calls).toHaveLength(count);
  });
});

describe("error texts", () => {
  it.each([
    ["request timeout", 1],
    ["REQUEST TIMEOUT", 1],
    ["transport: Request Timeout after 30s", 1],
    ["engine 504: request timeout", 1],
    ["empty speech", 2],
    ["empty result", 2],
    ["no audio captured", 3],
    ["not recording", 4],
    ["copied — allow Accessibility to paste", 5],
    ["copied — ⌘V to paste", 6],
    ["mic access needed — System Settings → Privacy → Microphone", 7],
    ["engine 500: ?", 8],
    ["engine 401: bad token", 8],
    ["stt failed", 8],
    ["rewrite failed", 8],
    ["host unreachable", 8],
    ["something else entirely", 0],
    ["error", 0],
    ["", 0],
  ])("%j selects row %i", (message, row) => {
    const expected = row === 0 ? GENERIC : page.error_patterns[row - 1][1];
    expect(page.arabic_error_text(message)).toBe(expected);
  });

  it("shows the mapped text after the cross", async () => {
    await send({ state: "error", message: "no audio captured" });
    expect($("line").textContent).toBe(`✗ ${page.error_patterns[2][1]}`);
  });
});

describe("clipping", () => {
  const a60 = "a".repeat(60);
  const emoji = "😀";
  it.each([
    ["english of 60 stays whole", { state: "done", english: a60 }, "line", `✓ ${a60}`],
    ["english of 61 loses its last unit, with no ellipsis", { state: "done", english: `${a60}z` }, "line", `✓ ${a60}`],
    ["a pair across unit 60 goes whole", { state: "done", english: `${"a".repeat(59)}${emoji}` }, "line", `✓ ${"a".repeat(59)}`],
    ["a pair ending at unit 60 stays", { state: "done", english: `${"a".repeat(58)}${emoji}b` }, "line", `✓ ${"a".repeat(58)}${emoji}`],
    ["raw message cut at 70", { state: "error", message: "m".repeat(90) }, "arabic", "m".repeat(70)],
    ["raw message pair across unit 70 goes whole", { state: "error", message: `${"m".repeat(69)}${emoji}` }, "arabic", "m".repeat(69)],
  ])("%s", async (_name, payload, id, expected) => {
    await send(payload);
    const text = $(id).textContent;
    expect(text).toBe(expected);
    expect(text.isWellFormed()).toBe(true);
  });
});
