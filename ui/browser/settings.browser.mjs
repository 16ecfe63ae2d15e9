// The settings page in Chromium: both languages, a hotkey recorded from real key
// events, every status of the updates card, and the dictionary and support cards
// against a loopback backend.
//
// The page's backend address is fixed when the front end is built, so this file
// builds its own dist pointed at the loopback backend and serves that one.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import {
  DEFAULT_CONFIG, WINDOW_SIZES, calls, close_page, dist, near, open_page, origin, pixel,
  read_png, screenshot, set_reply, shutdown,
} from "./harness.mjs";
import { start_backend_peer } from "./backend_peer.mjs";
import { TEXTS } from "../src/settings/texts.js";

const ui_root = resolve(import.meta.dirname, "..");
const SIZE = WINDOW_SIZES.settings;
const TOKEN = "test-token-5f2c";
const CONFIG = { ...DEFAULT_CONFIG, hotkey: "Control+Alt+Space" };
const SEAFOAM = [0x2e, 0xa8, 0x91, 255];
const CORAL = [0xff, 0x6b, 0x4a, 255];
const CHARCOAL = [0x1e, 0x1e, 0x1e, 255];
const CREAM = [0xfa, 0xf7, 0xf2, 255];

let peer;
let out;

before(async () => {
  peer = await start_backend_peer({ token: TOKEN });
  out = mkdtempSync(join(tmpdir(), "tavrine-settings-dist-"));
  const { build } = await import("vite");
  process.env.VITE_TAVRINE_BACKEND = peer.url;
  try {
    await build({
      root: ui_root,
      configFile: join(ui_root, "vite.config.js"),
      logLevel: "silent",
      build: { outDir: out, emptyOutDir: true },
    });
  } finally {
    delete process.env.VITE_TAVRINE_BACKEND;
  }
  process.env.TAVRINE_UI_DIST = out;
  assert.equal(await dist(), out, "the harness was started before this file could point it at its own dist");
  peer.set_origin(await origin());
});

after(async () => {
  await shutdown();
  await peer?.close();
  if (out) rmSync(out, { recursive: true, force: true });
});

beforeEach(() => {
  peer.state.requests.length = 0;
  peer.state.messages.length = 0;
  peer.state.scripted.length = 0;
  peer.set_terms([]);
});

// options as open_page's, and token: a signed-in user's access token, given to
// the page through its test hook before its script runs.
async function open_settings({ token = null, ...options } = {}) {
  const script = { request_mic_permission: { ok: true }, ...options.script };
  const page = await open_page("settings", { viewport: SIZE, config: CONFIG, ...options, script });
  if (token !== null) {
    await page.addInitScript((t) => {
      window.__TAVRINE_TEST_HOOKS__ = { access_token: () => t };
    }, token);
    await page.reload({ waitUntil: "load" });
  }
  await page.waitForFunction(() => document.getElementById("app-version").textContent === "0.1.39");
  await page.evaluate(() => document.fonts.ready);
  return page;
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const classes = (page, id) => page.evaluate((i) => document.getElementById(i).className, id);
const rect = (page, selector) =>
  page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, selector);
const commands = async (page, name) => (await calls(page)).filter((c) => c.cmd === name);

// Screen boxes of the given parts of an element's text, each found after the
// one before it, and the boxes of each character of the parts named in chars.
function text_boxes(page, id, parts, chars = []) {
  return page.evaluate(([i, list, spelled]) => {
    const element = document.getElementById(i);
    const nodes = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
    const whole = nodes.map((n) => n.data).join("");
    const point = (offset, at_end) => {
      let left = offset;
      for (const n of nodes) {
        if (left < n.data.length || (at_end && left === n.data.length)) return [n, left];
        left -= n.data.length;
      }
      throw new Error(`offset ${offset} is outside the text`);
    };
    const box = (start, end) => {
      const range = document.createRange();
      range.setStart(...point(start, false));
      range.setEnd(...point(end, true));
      const r = range.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, x: (r.left + r.right) / 2 };
    };
    let from = 0;
    const found = list.map((part) => {
      const start = whole.indexOf(part, from);
      if (start < 0) throw new Error(`${JSON.stringify(part)} is not in ${JSON.stringify(whole.slice(from))}`);
      from = start + part.length;
      return { part, start, box: box(start, from) };
    });
    const letters = {};
    for (const { part, start } of found.filter((f) => spelled.includes(f.part))) {
      letters[part] = Array.from(part, (_, k) => box(start + k, start + k + 1).x);
    }
    return { boxes: found.map((f) => f.box), letters };
  }, [id, parts, chars]);
}

async function wait_text(page, id, expected) {
  await page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, expected]);
}

describe("languages", () => {
  it("English: left to right, the Mac rows hidden, the granted microphone in seafoam at the left", async () => {
    const page = await open_settings();
    try {
      const root = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir, document.body.className]);
      assert.deepEqual(root, ["en", "ltr", ""]);
      assert.equal(await text(page, "mic-desc"), "Granted");
      assert.equal(await text(page, "hotkey"), "Ctrl + Alt + Space");
      const mac_only = await page.evaluate(() =>
        [...document.querySelectorAll("[data-mac-only]")].map((e) => getComputedStyle(e).display),
      );
      assert.deepEqual(mac_only, ["none", "none", "none"]);
      const file = await screenshot(page, "settings-en.png", { animations: "disabled" });
      const dot = await rect(page, "#mic-dot");
      assert.ok(dot.x < 100, `dot at ${dot.x}`);
      assert.deepEqual(pixel(file, Math.floor(dot.x), Math.floor(dot.y)), SEAFOAM);
      const en = await rect(page, '[data-lang="en"]');
      assert.deepEqual(pixel(file, Math.floor(en.left) + 2, Math.floor(en.top) + 2), CHARCOAL);
      assert.ok(near(pixel(file, 4, 300), CREAM, 1));
      // The Sounds switch is on: a coral track left of its knob.
      const track = await rect(page, "#sounds-check + span");
      assert.deepEqual(pixel(file, Math.floor(track.left) + 6, Math.floor(track.y)), CORAL);
      assert.equal(page.__errors, undefined);
    } finally {
      await close_page(page);
    }
  });

  it("Arabic: right to left with the header and setting rows kept left to right", async () => {
    const page = await open_settings({ localStorage: { tavrine_lang: "ar" } });
    try {
      const root = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir, document.body.className]);
      assert.deepEqual(root, ["ar", "rtl", "lang-ar"]);
      assert.equal(await text(page, "mic-desc"), "مسموح");
      const file = await screenshot(page, "settings-ar.png", { animations: "disabled" });
      // The permission row follows the direction: the dot at the right end.
      const dot = await rect(page, "#mic-dot");
      assert.ok(dot.x > SIZE.width - 100, `dot at ${dot.x}`);
      assert.deepEqual(pixel(file, Math.floor(dot.x), Math.floor(dot.y)), SEAFOAM);
      // Logo and name at the left, the language control at the right end.
      const brand = await rect(page, ".brand-name");
      const seg = await rect(page, "#lang-seg");
      assert.ok(brand.left < 120 && seg.right > SIZE.width - 40, JSON.stringify({ brand, seg }));
      const ar = await rect(page, '[data-lang="ar"]');
      assert.deepEqual(pixel(file, Math.floor(ar.left) + 2, Math.floor(ar.top) + 2), CHARCOAL);
      // A setting row: label left, switch right.
      const label = await rect(page, '[data-i18n="hk.sounds"]');
      const sw = await rect(page, "#sounds-check + span");
      assert.ok(label.left < sw.left, JSON.stringify({ label, sw }));
      const title = await page.evaluate(() => {
        const t = document.querySelector('[data-i18n="card.perms"]');
        const s = getComputedStyle(t);
        return [t.textContent, s.textAlign, s.textTransform, s.fontSize, s.direction];
      });
      assert.deepEqual(title, ["الأذونات", "right", "none", "11px", "rtl"]);
    } finally {
      await close_page(page);
    }
  });

  it("the switch translates hidden cards too and is kept for the next start", async () => {
    const page = await open_settings();
    try {
      await page.click('[data-lang="ar"]');
      assert.equal(await page.evaluate(() => localStorage.getItem("tavrine_lang")), "ar");
      await page.click("#btn-support");
      assert.equal(await page.evaluate(() => document.querySelector("#support-card .card-label").textContent), "الدعم والمساعدة");
      assert.equal(await page.evaluate(() => document.getElementById("support-msg").placeholder), "اكتب مشكلتك هنا…");
      await page.reload();
      await page.waitForFunction(() => document.documentElement.lang === "ar");
    } finally {
      await close_page(page);
    }
  });
});

describe("hotkey", () => {
  // One page for the captures; each leaves the capture idle for the next.
  let page;
  before(async () => {
    page = await open_settings();
  });
  after(() => close_page(page));

  it("records Control+Alt+Space from real key presses, whatever order", async () => {
    await page.click("#hotkey");
    assert.equal(await text(page, "hotkey"), "press keys…");
    await page.keyboard.down("Alt");
    assert.equal(await text(page, "hotkey"), "Alt …");
    await page.keyboard.down("Control");
    assert.equal(await text(page, "hotkey"), "Ctrl + Alt …");
    await page.keyboard.press("Space");
    await page.keyboard.up("Control");
    await page.keyboard.up("Alt");
    await wait_text(page, "hotkeyStatus", "✓ shortcut updated");
    assert.deepEqual((await commands(page, "set_hotkey")).map((c) => c.args), [{ hotkey: "Control+Alt+Space" }]);
    assert.equal(await text(page, "hotkey"), "Ctrl + Alt + Space");
    assert.equal(await classes(page, "hotkey"), "");
  });

  it("refuses a key without a modifier, takes an F-key alone, and shows a refusal of the core", async () => {
    await page.click("#hotkey");
    await page.keyboard.press("KeyA");
    assert.equal(await classes(page, "hotkeyStatus"), "hotkey-status err");
    assert.equal(await text(page, "hotkeyStatus"),
      "That key alone won’t work — add a modifier (e.g. Ctrl/⌥ + key), or use an F-key alone.");
    await page.keyboard.down("Control");
    await page.keyboard.up("Control");
    assert.equal(await text(page, "hotkey"), "press keys…");
    await set_reply(page, "set_hotkey", { err: "the key Shift+F5 is held by another program (BadAccess on the X server grab)" });
    await page.keyboard.down("Shift");
    await page.keyboard.press("F5");
    await page.keyboard.up("Shift");
    await wait_text(page, "hotkeyStatus",
      "✗ the key Shift+F5 is held by another program (BadAccess on th — keeping the old shortcut");
    assert.deepEqual((await commands(page, "set_hotkey")).map((c) => c.args).at(-1), { hotkey: "Shift+F5" });
    await wait_text(page, "hotkey", "Ctrl + Alt + Space");
  });

  it("Escape cancels at once and puts the stored hotkey back", async () => {
    await page.click("#hotkey");
    const sent = (await commands(page, "set_hotkey")).length;
    await page.keyboard.press("Escape");
    assert.equal(await text(page, "hotkeyStatus"), "");
    await wait_text(page, "hotkey", "Ctrl + Alt + Space");
    assert.equal((await commands(page, "set_hotkey")).length, sent);
  });

  // Typing meant for another field never becomes a global hotkey: a click or a
  // focus outside the key cap ends the capture as Escape does.
  const LEAVES = [
    ["a click on the dictionary field", (p) => p.click("#vocab-input"), "vocab-input"],
    ["a click on an empty spot of a card", async (p) => {
      const card = await rect(p, ".card");
      await p.mouse.click(card.x, card.top + 4);
    }, null],
    ["the focus moving to the dictionary field", (p) => p.focus("#vocab-input"), "vocab-input"],
  ];
  for (const [how, leave, field] of LEAVES) {
    it(`${how} ends the capture; the typing that follows sends nothing`, async () => {
      await page.fill("#vocab-input", "");
      await page.click("#hotkey");
      const sent = (await commands(page, "set_hotkey")).length;
      await leave(page);
      await page.keyboard.press("Shift+KeyF");
      await page.keyboard.type("igma");
      await page.keyboard.press("Control+Alt+KeyK");
      assert.deepEqual((await commands(page, "set_hotkey")).slice(sent), []);
      if (field) assert.equal(await page.inputValue(`#${field}`), "Figma");
      assert.equal(await classes(page, "hotkey"), "");
      assert.equal(await text(page, "hotkeyStatus"), "");
      await wait_text(page, "hotkey", "Ctrl + Alt + Space");
      // A click on the key cap records again.
      await page.click("#hotkey");
      assert.equal(await text(page, "hotkey"), "press keys…");
      await page.keyboard.press("Escape");
    });
  }

  it("shows the registration notice of the core on the next refresh", async () => {
    await set_reply(page, "hotkey_status", { ok: "Control+Alt+Space: taken" });
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await wait_text(page, "hotkeyStatus",
      "This shortcut couldn’t be registered on your system — click it and pick another.");
  });
});

// A status line shows the text it is given in that text's own direction,
// whatever the page's language: the full stop ends the sentence.
describe("status lines keep their text's direction", () => {
  const TEXTS_OF = {
    en: ["Update check failed — try again later", "Couldn't save — check your connection"],
    ar: ["تعذّر التحقق — حاول لاحقًا", "تعذّر الحفظ — تأكد من الاتصال"],
  };
  for (const page_lang of ["ar", "en"]) {
    for (const text_lang of ["en", "ar"]) {
      it(`${text_lang} text in the ${page_lang} page`, async () => {
        const page = await open_settings({ localStorage: { tavrine_lang: page_lang } });
        try {
          await page.click("#btn-support");  // the support card opens
          for (const id of ["update-status", "vocab-status", "support-status"]) {
            for (const sentence of TEXTS_OF[text_lang]) {
              await page.evaluate(([i, t]) => { document.getElementById(i).textContent = t; }, [id, `${sentence}.`]);
              const { boxes } = await text_boxes(page, id, [sentence, "."]);
              const [words, stop] = boxes.map((b) => b.x);
              const ends = text_lang === "en" ? stop > words : stop < words;
              assert.ok(ends, `#${id}: the full stop of ${JSON.stringify(sentence)} at ${Math.round(stop)}, the words at ${Math.round(words)}`);
            }
          }
        } finally {
          await close_page(page);
        }
      });
    }
  }
});

// Texts that mix Latin key names into the sentence: each reads in its own
// language's order, and a key name reads as it is typed.
describe("hotkey status line direction", () => {
  const CASES = {
    "hk.recHint": {
      show: async (page) => page.click("#hotkey"),
      en: ["Press", "⌃⇧Space", "F-key", "Esc", "cancel", "."],
      ar: ["اضغط", "⌃⇧Space", "F", "Esc", "للإلغاء", "."],
      keys: ["⌃⇧Space", "Esc"],
    },
    "hk.needsMod": {
      show: async (page) => {
        await page.click("#hotkey");
        await page.keyboard.press("KeyA");
      },
      en: ["That", "Ctrl/⌥", "F-key", "alone", "."],
      ar: ["هذا", "Ctrl/⌥", "استخدم", "F", "لوحده", "."],
      keys: ["Ctrl/⌥"],
    },
    "hk.regFail": {
      show: async (page) => {
        await set_reply(page, "hotkey_status", { ok: "Control+Alt+Space: taken" });
        await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
      },
      en: ["This", "system", "click", "another", "."],
      ar: ["تعذّر", "نظامك", "انقر", "آخر", "."],
      keys: [],
    },
  };

  for (const lang of ["en", "ar"]) {
    describe(lang, () => {
      let page;
      // A fake clock holds the card's timers (the hint's return, the clearing of
      // the line) so that each text stays put while it is measured.
      before(async () => {
        page = await open_settings({ localStorage: { tavrine_lang: lang }, clock: true });
      });
      after(() => close_page(page));
      afterEach(async () => {
        await page.keyboard.press("Escape");
        await set_reply(page, "hotkey_status", { ok: null });
      });

      for (const [key, c] of Object.entries(CASES)) {
        it(`${key} reads ${lang === "ar" ? "right to left" : "left to right"}, key names as typed`, async () => {
          await c.show(page);
          await wait_text(page, "hotkeyStatus", TEXTS[lang][key]);
          await page.evaluate(() => document.fonts.ready);
          const card = await page.locator(".card", { has: page.locator("#hotkey") }).boundingBox();
          const line = await rect(page, "#hotkeyStatus");
          await screenshot(page, `settings-status-${lang}-${key.replace(".", "-")}.png`, {
            animations: "disabled", clip: { x: card.x, y: card.y, width: card.width, height: line.bottom + 8 - card.y },
          });
          const { boxes, letters } = await text_boxes(page, "hotkeyStatus", c[lang], c.keys);
          const xs = boxes.map((b) => b.x);
          assert.ok(boxes.every((b) => b.top === boxes[0].top), `one line: ${JSON.stringify(boxes)}`);
          // Reading order: each part after the one before it; the full stop last.
          const order = xs.slice(1).map((x, k) => (lang === "ar" ? x < xs[k] : x > xs[k]));
          assert.deepEqual(order, order.map(() => true), `${c[lang].join(" | ")} at ${xs.map(Math.round)}`);
          for (const [name, positions] of Object.entries(letters)) {
            const typed = positions.slice(1).every((x, k) => x > positions[k]);
            assert.ok(typed, `${name} does not read as typed: ${positions.map(Math.round)}`);
          }
        });
      }
    });
  }
});

// The dictionary term and the support message follow the script typed into
// them, whatever the page's language.
describe("fields follow what is typed", () => {
  const TYPED = [
    // field, typed text, direction, screenshot name
    ["vocab-input", "فاطمة الزهراء", "rtl", "dict-ar"],
    ["vocab-input", "Layla Haddad", "ltr", "dict-en"],
    ["support-msg", "لا يلصق التطبيق النص بعد التحديث.", "rtl", "support-ar"],
    ["support-msg", "The paste stopped after the update.", "ltr", "support-en"],
  ];

  // Leftmost and rightmost columns of dark ink inside a field's screenshot.
  function ink_columns(file) {
    const { width, height } = read_png(file);
    let first = -1;
    let last = -1;
    for (let x = 0; x < width; x++) {
      for (let y = 0; y < height; y++) {
        const [r, g, b] = pixel(file, x, y);
        if (r + g + b < 300) {
          if (first < 0) first = x;
          last = x;
          break;
        }
      }
    }
    return { first, last, width };
  }

  for (const lang of ["en", "ar"]) {
    it(`${lang} page: Arabic runs right to left, English left to right`, async () => {
      const page = await open_settings({ localStorage: { tavrine_lang: lang } });
      try {
        await page.click("#btn-support");
        for (const [id, typed, direction, name] of TYPED) {
          await page.fill(`#${id}`, "");
          await page.click(`#${id}`);
          await page.keyboard.type(typed);
          assert.equal(await page.inputValue(`#${id}`), typed);
          await page.evaluate(() => document.fonts.ready);
          const box = await page.locator(`#${id}`).boundingBox();
          await screenshot(page, `settings-field-${lang}-${name}-card.png`, {
            animations: "disabled",
            clip: { x: 0, y: Math.max(0, box.y - 40), width: SIZE.width, height: box.height + 60 },
          });
          // Inside the border and the padding: only the text's ink is dark.
          const file = await screenshot(page, `settings-field-${lang}-${name}.png`, {
            animations: "disabled", clip: { x: box.x + 3, y: box.y + 3, width: box.width - 6, height: Math.min(box.height, 30) - 6 },
          });
          const ink = ink_columns(file);
          assert.ok(ink.first >= 0, `no text seen in ${id}`);
          if (direction === "rtl") assert.ok(ink.width - 1 - ink.last < 16 && ink.first > 40, `${id} "${typed}": ${JSON.stringify(ink)}`);
          else assert.ok(ink.first < 16 && ink.width - 1 - ink.last > 40, `${id} "${typed}": ${JSON.stringify(ink)}`);
          assert.equal(await page.evaluate((i) => getComputedStyle(document.getElementById(i)).direction, id), direction);
        }
      } finally {
        await close_page(page);
      }
    });
  }
});

describe("updates", () => {
  // One look, so that the three parts are of one moment.
  const status = (page) => page.evaluate(() => {
    const line = document.getElementById("update-status");
    return [line.textContent, line.className, document.getElementById("btn-check-update").disabled];
  });
  const STABLE = { ok: { version: "0.2.0", notes: null, channel: "stable" } };

  async function check(page, expected_text) {
    await page.click("#btn-check-update");
    await wait_text(page, "update-status", expected_text);
    return status(page);
  }

  it("walks the card through latest, failed, latest again, a failed install and a beta download", async () => {
    const page = await open_settings({ script: { check_update: { ok: null, gate: "check" } } });
    try {
      await page.click("#btn-check-update");
      assert.deepEqual(await status(page), ["Checking…", "micro", true]);
      await page.evaluate(() => window.__harness.open_gate("check"));
      await wait_text(page, "update-status", "You're on the latest version.");
      assert.deepEqual(await status(page), ["You're on the latest version.", "micro", false]);

      await set_reply(page, "check_update", { err: "error sending request for url (https://updates.example/downloads/latest.json)" });
      assert.deepEqual(await check(page, "Update check failed — try again later."),
        ["Update check failed — try again later.", "micro err", false]);
      await page.locator("#update-status").scrollIntoViewIfNeeded();
      const file = await screenshot(page, "settings-update-failed.png", { animations: "disabled" });
      const line = await rect(page, "#update-status");
      const ink = await page.evaluate(() => getComputedStyle(document.getElementById("update-status")).color);
      assert.equal(ink, "rgb(255, 107, 74)");
      assert.ok(line.bottom <= SIZE.height, JSON.stringify(line));
      assert.ok(file);

      await set_reply(page, "check_update", { err: "the platform `linux-x86_64` was not found on the response `platforms` object" });
      assert.deepEqual(await check(page, "You're on the latest version."), ["You're on the latest version.", "micro", false]);

      await set_reply(page, "check_update", STABLE);
      await set_reply(page, "install_update", { err: "signature verification failed" });
      assert.deepEqual(await check(page, "Update check failed — try again later."),
        ["Update check failed — try again later.", "micro err", false]);

      // Last: the held install keeps the card busy for good.
      await set_reply(page, "check_update", { ok: { version: "0.2.0", notes: "n", channel: "beta" } });
      await set_reply(page, "install_update", { hold: true });
      assert.deepEqual(await check(page, "Downloading v0.2.0… (beta)"), ["Downloading v0.2.0… (beta)", "micro", true]);
      assert.deepEqual((await calls(page)).filter((c) => /update/.test(c.cmd)).map((c) => c.cmd), [
        "check_update", "check_update", "check_update", "check_update", "install_update", "check_update", "install_update",
      ]);
    } finally {
      await close_page(page);
    }
  });

  it("an installed update restarts through the process module, loaded on demand; the switches save", async () => {
    const page = await open_settings({
      script: { check_update: STABLE, install_update: { ok: null }, "plugin:process|restart": { hold: true } },
    });
    try {
      await page.click("#beta-check + span");
      await page.waitForFunction(() => window.__harness.calls.some((c) => c.cmd === "save_config"));
      const [save] = await commands(page, "save_config");
      assert.deepEqual(save.args, { config: { ...CONFIG, beta_updates: true } });

      const loaded = () => page.evaluate(() => performance.getEntriesByType("resource").some((e) => /\/assets\/index-/.test(e.name)));
      assert.equal(await loaded(), false);
      assert.deepEqual(await check(page, "Restarting…"), ["Restarting…", "micro", true]);
      await page.waitForFunction(() => window.__harness.calls.some((c) => c.cmd === "plugin:process|restart"));
      assert.equal(await loaded(), true);
    } finally {
      await close_page(page);
    }
  });
});

describe("dictionary", () => {
  let page;
  const chips = () => page.evaluate(() => [...document.querySelectorAll(".vocab-chip > span")].map((s) => s.textContent));

  async function add(term) {
    const sent = peer.requests.length;
    await page.fill("#vocab-input", term);
    await page.press("#vocab-input", "Enter");
    await page.waitForFunction(() => !document.getElementById("vocab-add-btn").disabled);
    await wait_until(() => peer.requests.length > sent);
    await page.waitForFunction(() => !document.getElementById("vocab-add-btn").disabled);
  }

  afterEach(() => close_page(page));

  it("lists the terms at load with the user's credential", async () => {
    peer.set_terms(["Figma", "Layla Haddad"]);
    page = await open_settings({ token: TOKEN });
    await page.waitForFunction(() => document.querySelectorAll(".vocab-chip").length === 2);
    assert.deepEqual(await chips(), ["Figma", "Layla Haddad"]);
    assert.deepEqual(peer.requests.map((r) => [r.path, r.authorization, r.raw]),
      [["/functions/v1/vocab", `Bearer ${TOKEN}`, '{"action":"list"}']]);
    const tip = await page.evaluate(() => document.querySelector(".vocab-chip button").title);
    assert.equal(tip, "Remove");
  });

  it("without a user nothing is sent and an add fails plainly", async () => {
    peer.set_terms(["Figma"]);
    page = await open_settings();
    assert.deepEqual(await chips(), []);
    await page.fill("#vocab-input", "Notion");
    await page.click("#vocab-add-btn");
    await wait_text(page, "vocab-status", "Couldn't save — check your connection.");
    assert.deepEqual(peer.requests, []);
    assert.equal(await page.inputValue("#vocab-input"), "Notion");
  });

  it("adds, refuses a duplicate, refuses when full, removes; terms are text", async () => {
    page = await open_settings({ token: TOKEN });
    await add("  Figma  ");
    assert.deepEqual(peer.requests.at(-1), {
      path: "/functions/v1/vocab", authorization: `Bearer ${TOKEN}`, content_type: "application/json",
      body: { action: "add", term: "Figma" }, raw: '{"action":"add","term":"Figma"}',
    });
    assert.deepEqual(await chips(), ["Figma"]);
    assert.equal(await page.inputValue("#vocab-input"), "");

    await add("<img src=x onerror=\"window.pwned=1\">");
    assert.deepEqual(await chips(), ["Figma", "<img src=x onerror=\"window.pwned=1\">"]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#vocab-list img").length), 0);

    await add("figma");
    assert.equal(await text(page, "vocab-status"), "Already in your dictionary.");
    assert.equal(await page.inputValue("#vocab-input"), "");

    peer.set_terms(Array.from({ length: 50 }, (_, i) => `term ${i + 1}`));
    await add("one more");
    assert.equal(await text(page, "vocab-status"), "Dictionary is full (50 terms).");
    assert.equal((await chips()).length, 50);
    await screenshot(page, "settings-dictionary-full.png", { animations: "disabled", fullPage: true });

    const { id } = peer.state.terms[1];
    await page.click(".vocab-chip:nth-child(2) button");
    await page.waitForFunction(() => document.querySelectorAll(".vocab-chip").length === 49);
    assert.deepEqual(peer.requests.at(-1).body, { action: "remove", id });
    assert.equal((await chips()).includes("term 2"), false);
    assert.equal(await page.evaluate(() => window.pwned ?? null), null);
  });

  it("a failing backend keeps the term: server error, no JSON, a slow answer, another origin", async () => {
    page = await open_settings({ token: TOKEN });
    peer.script("/functions/v1/vocab", { status: 500, body: "upstream down" });
    await add("Notion");
    assert.equal(await text(page, "vocab-status"), "Couldn't save — check your connection.");
    assert.equal(await page.inputValue("#vocab-input"), "Notion");

    peer.script("/functions/v1/vocab", { status: 200, body: "<html>maintenance</html>", type: "text/html" });
    await add("Notion");
    assert.equal(await page.inputValue("#vocab-input"), "Notion");
    assert.deepEqual(await chips(), []);

    peer.script("/functions/v1/vocab", { delay_ms: 400 });
    await page.fill("#vocab-input", "Notion");
    await page.click("#vocab-add-btn");
    assert.equal(await page.evaluate(() => document.getElementById("vocab-add-btn").disabled), true);
    await page.waitForFunction(() => document.querySelectorAll(".vocab-chip").length === 1);
    assert.equal(await text(page, "vocab-status"), "");

    // A backend that does not allow the page's origin is as good as unreachable.
    peer.set_origin("http://elsewhere.example");
    try {
      const sent = peer.requests.length;
      await page.fill("#vocab-input", "Miro");
      await page.click("#vocab-add-btn");
      await wait_text(page, "vocab-status", "Couldn't save — check your connection.");
      assert.equal(peer.requests.length, sent);
      assert.equal(await page.inputValue("#vocab-input"), "Miro");
    } finally {
      peer.set_origin(await origin());
    }
  });

  it("the field takes 64 characters and no more", async () => {
    page = await open_settings();
    await page.click("#vocab-input");
    await page.keyboard.type("x".repeat(65));
    assert.equal((await page.inputValue("#vocab-input")).length, 64);
  });
});

describe("support", () => {
  let page;
  const line = async () => [await text(page, "support-status"), await classes(page, "support-status")];

  async function open_card(options) {
    page = await open_settings(options);
    await page.click("#btn-support");
  }

  afterEach(() => close_page(page));

  it("sends a message, shows the spinner while waiting, then thanks in teal", async () => {
    await open_card({ token: TOKEN });
    await page.click("#btn-support-send");
    assert.deepEqual(await line(), ["Please enter your message.", "micro err"]);
    peer.script("/functions/v1/support", { delay_ms: 300 });
    await page.fill("#support-msg", "  The hotkey stopped working after the update.  ");
    await page.click("#btn-support-send");
    const busy = await page.evaluate(() => {
      const b = document.getElementById("btn-support-send");
      return [b.className, b.disabled, getComputedStyle(b.querySelector(".spinner")).display];
    });
    assert.deepEqual(busy, ["btn loading", true, "block"]);
    await wait_text(page, "support-status", "Got it — we'll be in touch.");
    assert.deepEqual(await line(), ["Got it — we'll be in touch.", "micro ok"]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("support-status")).color), "rgb(0, 106, 110)");
    assert.equal(await page.inputValue("#support-msg"), "");
    assert.deepEqual(peer.messages, ["The hotkey stopped working after the update."]);
    assert.equal(peer.requests.at(-1).authorization, `Bearer ${TOKEN}`);
  });

  it("without a user the send fails and keeps the message", async () => {
    await open_card();
    await page.fill("#support-msg", "help");
    await page.click("#btn-support-send");
    await wait_text(page, "support-status", "Couldn't send — check your connection.");
    assert.deepEqual(peer.requests, []);
    assert.equal(await page.inputValue("#support-msg"), "help");
  });

  it("a refused send keeps the message for another try", async () => {
    await open_card({ token: TOKEN });
    await page.fill("#support-msg", "help");
    peer.script("/functions/v1/support", { status: 500, body: "" });
    await page.click("#btn-support-send");
    await page.waitForFunction(() => !document.getElementById("btn-support-send").disabled);
    await wait_until(() => peer.requests.some((r) => r.path === "/functions/v1/support"));
    assert.deepEqual(await line(), ["Couldn't send — check your connection.", "micro err"]);
    assert.equal(await page.inputValue("#support-msg"), "help");
    assert.deepEqual(peer.messages, []);
  });
});

async function wait_until(condition, timeout = 5000) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((r) => setTimeout(r, 10));
  }
}
