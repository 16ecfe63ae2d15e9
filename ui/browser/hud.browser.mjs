// The HUD page in Chromium: what each state paints, the close button, and that
// a hidden pill leaves nothing running.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  activity, calls, close_page, emit, frames, near, open_page, pixel, read_png, screenshot, shutdown,
} from "./harness.mjs";

const HUD = "tavrine://hud";
const CORAL = [0xff, 0x6b, 0x4a, 255];
const GREEN = [0x2e, 0xa8, 0x91, 255];
const CHARCOAL = [0x1e, 0x1e, 0x1e, 255];
const CLEAR = [0, 0, 0, 0];

after(shutdown);

async function fresh() {
  return open_page("hud");
}

// Centre of the nth bar (1-based), in CSS pixels.
function bar_centre(page, n) {
  return page.evaluate((i) => {
    const r = document.querySelectorAll("#wave i")[i - 1].getBoundingClientRect();
    return { x: Math.floor(r.left + r.width / 2), y: Math.floor(r.top + r.height / 2) };
  }, n);
}

// cubic-bezier(0.42, 0, 0.58, 1) at x, its curve parameter found by bisection.
function ease_in_out(x) {
  const bez = (u, p1, p2) => 3 * (1 - u) ** 2 * u * p1 + 3 * (1 - u) * u ** 2 * p2 + u ** 3;
  let [lo, hi] = [0, 1];
  for (let i = 0; i < 60; i++) {
    const mid = (lo + hi) / 2;
    if (bez(mid, 0.42, 0.58) < x) lo = mid;
    else hi = mid;
  }
  return bez((lo + hi) / 2, 0, 1);
}

// `dance` at animation time t: 0.45 x peak at opacity 0.75 at either end, the
// peak at opacity 1 half-way, ease-in-out between.
function dance_at(peak, delay, t, period = 900) {
  const phase = ((((t - delay) % period) + period) % period) / period;
  const rise = phase < 0.5 ? ease_in_out(phase * 2) : 1 - ease_in_out(phase * 2 - 1);
  return [peak * (0.45 + 0.55 * rise), 0.75 + 0.25 * rise];
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (page, id) =>
  page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== "none", id);

describe("hud page", () => {
  let page;
  before(async () => {
    page = await fresh();
  });
  after(() => close_page(page));

  it("paints nothing before the first event", async () => {
    const file = await screenshot(page, "hud-initial.png");
    const { rgba } = read_png(file);
    assert.ok(rgba.every((v, i) => i % 4 !== 3 || v === 0), "some pixel is not transparent");
    assert.deepEqual((await calls(page)).map((c) => c.cmd), ["plugin:event|listen"]);
  });

  it("listening: coral bars and word on the charcoal pill, the ground transparent", async () => {
    await emit(page, HUD, { state: "listening" });
    await frames(page);
    await screenshot(page, "hud-listening.png");
    const still = await screenshot(page, "hud-listening-still.png", { animations: "disabled" });
    const bar = await bar_centre(page, 3);
    assert.deepEqual(pixel(still, bar.x, bar.y), CORAL);
    assert.deepEqual(pixel(still, 60, 31), CHARCOAL);
    for (const [x, y] of [[210, 2], [210, 61], [1, 8], [418, 8], [2, 54]]) {
      assert.deepEqual(pixel(still, x, y), CLEAR, `(${x}, ${y})`);
    }
    const pill = await page.evaluate(() => {
      const r = document.getElementById("pill").getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    });
    assert.deepEqual(pill, [0, 6, 420, 50]);
    const anims = await page.evaluate(() =>
      document.getAnimations().map((a) => [a.animationName, a.effect.getTiming().duration, a.effect.getTiming().delay]),
    );
    assert.equal(anims.length, 11);
    assert.ok(anims.every(([name, d]) => name === "dance" && d === 900));
    assert.deepEqual(anims.map((a) => a[2]), [-80, -240, -400, -160, -320, -480, -560, -80, -640, -200, -360]);
    assert.equal(await text(page, "status"), "يستمع");
  });

  it("listening: each bar's height and opacity follow the keyframes through the cycle", async () => {
    await emit(page, HUD, { state: "listening" });
    const peaks = [10, 16, 24, 18, 12, 8, 12, 18, 24, 16, 10];
    const delays = [-80, -240, -400, -160, -320, -480, -560, -80, -640, -200, -360];
    const wrong = [];
    for (const t of [0, 130, 260, 450, 520, 700, 860]) {
      const seen = await page.evaluate(async (at) => {
        const dances = document.getAnimations().filter((a) => a.animationName === "dance");
        for (const a of dances) {
          a.pause();
          a.currentTime = at;
        }
        await new Promise((r) => requestAnimationFrame(r));
        return [...document.querySelectorAll("#wave i")].map((bar) => [
          bar.getBoundingClientRect().height,
          Number(getComputedStyle(bar).opacity),
        ]);
      }, t);
      seen.forEach(([height, opacity], i) => {
        const [want_h, want_o] = dance_at(peaks[i], delays[i], t);
        if (Math.abs(height - want_h) > 0.05 || Math.abs(opacity - want_o) > 0.005) {
          wrong.push(`${t} ms bar ${i + 1}: ${height.toFixed(2)} px at ${opacity.toFixed(3)}, want ${want_h.toFixed(2)} at ${want_o.toFixed(3)}`);
        }
      });
    }
    await page.evaluate(() => document.getAnimations().forEach((a) => a.play()));
    assert.deepEqual(wrong, []);
  });

  it("processing: green bars at 1600 ms and the word fading to green", async () => {
    // The word changes every 1.1 s: what counts is the first one shown, however
    // long the machine takes to let the test look.
    await page.evaluate(() => {
      const status = document.getElementById("status");
      window.status_seen = [];
      new MutationObserver(() => window.status_seen.push(status.textContent))
        .observe(status, { childList: true, characterData: true, subtree: true });
    });
    await emit(page, HUD, { state: "processing" });
    await page.waitForFunction(() => window.status_seen.some((t) => t !== ""));
    assert.equal(await page.evaluate(() => window.status_seen.find((t) => t !== "")), "يحلّل");
    await page.waitForTimeout(250);
    await screenshot(page, "hud-processing.png");
    const still = await screenshot(page, "hud-processing-still.png", { animations: "disabled" });
    const bar = await bar_centre(page, 9);
    assert.deepEqual(pixel(still, bar.x, bar.y), GREEN);
    const state = await page.evaluate(() => ({
      colour: getComputedStyle(document.getElementById("status")).color,
      durations: [...new Set(document.getAnimations().filter((a) => a.animationName).map((a) => a.effect.getTiming().duration))],
    }));
    assert.deepEqual(state, { colour: "rgb(46, 168, 145)", durations: [1600] });
  });

  it("done with Arabic and English: the check line and the source line", async () => {
    await emit(page, HUD, { arabic: "أرسل التقرير إلى الفريق قبل الظهر", english: "Send the report to the team before noon", state: "done" });
    await frames(page);
    await screenshot(page, "hud-done.png");
    assert.equal(await text(page, "line"), "✓ Send the report to the team before noon");
    assert.equal(await shown(page, "arabic"), true);
    assert.equal(await shown(page, "stage"), false);
    assert.equal((await activity(page)).running_animations, 0);
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`).sort();
    });
    assert.ok(fonts.includes("\"Plex Arabic\" 400") || fonts.includes("Plex Arabic 400"), fonts.join(", "));
    assert.ok(fonts.some((f) => f.includes("Inter") && f.endsWith("500")), fonts.join(", "));
  });

  it("error with a long message: mapped text, an ellipsis on the raw line, a clickable close button", async () => {
    const message = "engine 503: upstream stt provider returned an unexpected response while decoding the audio";
    await emit(page, HUD, { message, state: "error" });
    await frames(page);
    await screenshot(page, "hud-error.png");
    assert.equal(await text(page, "line"), "✗ تأخرت الخدمة — حاول مرة أخرى");
    assert.equal(await text(page, "arabic"), message.slice(0, 70));
    const cut = await page.evaluate(() => {
      const a = document.getElementById("arabic");
      return { overflow: a.scrollWidth > a.clientWidth, style: getComputedStyle(a).textOverflow };
    });
    assert.deepEqual(cut, { overflow: true, style: "ellipsis" });
    const last = (await calls(page)).filter((c) => c.cmd === "plugin:window|set_ignore_cursor_events").at(-1);
    assert.deepEqual(last.args, { label: "hud", value: false });

    const box = await page.locator("#hud-x").boundingBox();
    assert.deepEqual([box.width, box.height], [18, 18]);
    await page.mouse.click(box.x + 9, box.y + 9);
    assert.equal(await shown(page, "pill"), false);
    const after_click = (await calls(page)).filter((c) => c.cmd === "plugin:window|set_ignore_cursor_events").at(-1);
    assert.deepEqual(after_click.args, { label: "hud", value: true });
    assert.equal((await activity(page)).pending_timeouts, 0);
  });

  it("canceled: the cross line, then nothing left running once it hides", async () => {
    await emit(page, HUD, { state: "canceled" });
    await frames(page);
    await screenshot(page, "hud-canceled.png");
    assert.equal(await text(page, "line"), "✕ أُلغي التسجيل — لم يُكتب شيء");
    await page.waitForFunction(() => getComputedStyle(document.getElementById("pill")).display === "none");
    const idle = await activity(page);
    assert.deepEqual([idle.pending_timeouts, idle.running_intervals, idle.running_animations], [0, 0, 0]);
    const file = await screenshot(page, "hud-hidden.png");
    assert.ok(read_png(file).rgba.every((v, i) => i % 4 !== 3 || v === 0));
  });

  it("shows English text as text, with no markup built from it", async () => {
    await emit(page, HUD, { english: "<img src=x onerror=\"window.pwned=1\">", arabic: "", state: "done" });
    await frames(page);
    const result = await page.evaluate(() => ({ imgs: document.querySelectorAll("img").length, pwned: window.pwned ?? null }));
    assert.deepEqual(result, { imgs: 0, pwned: null });
    assert.equal(page.__errors, undefined);
  });
});

// The second line holds text of either script: the core's English error
// message, or the source transcript in whichever language was spoken.
describe("hud second line direction", () => {
  let page;
  before(async () => {
    page = await fresh();
  });
  after(() => close_page(page));

  // Screen boxes of the first and last character of the line, the line's own
  // box, and how the line was cut.
  const layout = () =>
    page.evaluate(() => {
      const a = document.getElementById("arabic");
      const node = a.firstChild;
      const box = (i) => {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getBoundingClientRect();
        return { left: r.left, right: r.right };
      };
      const r = a.getBoundingClientRect();
      return {
        first: box(0),
        last: box(node.length - 1),
        line: { left: r.left, right: r.right },
        direction: getComputedStyle(a).direction,
        cut: a.scrollWidth > a.clientWidth,
      };
    });

  const cases = [
    // name, payload, direction, whether the line is cut
    ["error-short-en", { message: "engine 500: ?", state: "error" }, "ltr", false],
    ["error-long-en", {
      message: "engine 503: upstream stt provider returned an unexpected response while decoding the audio",
      state: "error",
    }, "ltr", true],
    ["error-ar", { message: "انقطع الاتصال بالخدمة: ?", state: "error" }, "rtl", false],
    ["done-source-ar", { arabic: "أرسل التقرير إلى الفريق قبل الظهر.", english: "Send the report to the team before noon.", state: "done" }, "rtl", false],
    ["done-source-en", { arabic: "Send the report to the team before noon.", english: "Send the report to the team before noon.", state: "done" }, "ltr", false],
  ];

  for (const [name, payload, direction, cut] of cases) {
    it(`${name}: reads ${direction}, its start in view${cut ? ", an ellipsis at its end" : ""}`, async () => {
      await emit(page, HUD, payload);
      await frames(page);
      await page.evaluate(() => document.fonts.ready);
      await screenshot(page, `hud-line-${name}.png`, { animations: "disabled" });
      const l = await layout();
      assert.equal(l.cut, cut);
      // The first character stands at the reading start, the last at its end.
      if (direction === "ltr") assert.ok(l.first.left < l.last.left, JSON.stringify(l));
      else assert.ok(l.first.left > l.last.left, JSON.stringify(l));
      // The beginning of the text is never what the pill cuts off.
      assert.ok(l.first.left >= l.line.left - 0.5 && l.first.right <= l.line.right + 0.5, JSON.stringify(l));
      // Too wide: the text starts at the line's left edge, so what is cut,
      // and where the ellipsis goes, is its end.
      if (cut) assert.ok(Math.abs(l.first.left - l.line.left) <= 1, JSON.stringify(l));
      assert.equal(l.direction, direction);
    });
  }
});

// Every text the pill can show, at the window's size with the fonts the page
// ships: the line on one line and clear of the close button, the second line
// wholly inside the window.
describe("hud texts read whole", () => {
  let page;
  before(async () => {
    page = await fresh();
  });
  after(() => close_page(page));

  // Every error message the core sends (one a row of the patterns, then one
  // that matches none), the canceled line and done lines.
  const cases = [
    ["request-timeout", { state: "error", message: "request timeout" }],
    ["empty-result", { state: "error", message: "empty result" }],
    ["no-audio", { state: "error", message: "no audio captured" }],
    ["not-recording", { state: "error", message: "not recording" }],
    ["accessibility", { state: "error", message: "copied — allow Accessibility to auto-paste" }],
    ["paste-keys", { state: "error", message: "copied — ⌘V to paste" }],
    ["mic-access", { state: "error", message: "mic access needed — System Settings → Privacy → Microphone" }],
    ["engine", { state: "error", message: "engine 503: ?" }],
    ["no-answer", { state: "error", message: "no answer" }],
    ["canceled", { state: "canceled" }],
    ["done", { state: "done", english: "Send the report to the team before noon", arabic: "أرسل التقرير إلى الفريق قبل الظهر" }],
    // English at the 60 code units the line keeps.
    ["done-long", {
      state: "done",
      english: "Please send the quarterly report to the whole team before noon",
      arabic: "أرجو أن ترسل التقرير الفصلي إلى الفريق كله قبل الظهر",
    }],
  ];

  const layout = () =>
    page.evaluate(() => {
      const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
      const shown = (el) => getComputedStyle(el).display !== "none";
      const pill = document.getElementById("pill");
      const line = document.getElementById("line");
      const close = document.getElementById("hud-x");
      const second = document.getElementById("arabic");
      const range = document.createRange();
      range.selectNodeContents(line);
      const p = pill.getBoundingClientRect();
      const s = getComputedStyle(pill);
      return {
        line: [...range.getClientRects()].filter((r) => r.width > 0).map(box),
        content: [p.left + parseFloat(s.borderLeftWidth) + parseFloat(s.paddingLeft),
          p.right - parseFloat(s.borderRightWidth) - parseFloat(s.paddingRight)],
        close: shown(close) ? box(close.getBoundingClientRect()) : null,
        second: shown(second) ? box(second.getBoundingClientRect()) : null,
        window: [innerWidth, innerHeight],
      };
    });

  for (const [name, payload] of cases) {
    it(`${name}: one line, clear of the close button, the second line inside the window`, async () => {
      await emit(page, HUD, payload);
      await frames(page);
      await page.evaluate(() => document.fonts.ready);
      await frames(page);
      await screenshot(page, `hud-text-${name}.png`, { animations: "disabled" });
      const l = await layout();
      const [width, height] = l.window;
      const at = JSON.stringify(l);
      assert.ok(l.line.length > 0, at);
      // Wrapped, the text's boxes share no height.
      assert.ok(Math.max(...l.line.map((b) => b.top)) < Math.min(...l.line.map((b) => b.bottom)), `more than one line: ${at}`);
      const left = Math.min(...l.line.map((b) => b.left));
      const right = Math.max(...l.line.map((b) => b.right));
      assert.ok(left >= l.content[0] - 0.5 && right <= l.content[1] + 0.5, `outside the pill: ${at}`);
      if (l.close) assert.ok(right <= l.close.left, `under the close button: ${at}`);
      if (l.second) {
        const s = l.second;
        assert.ok(s.left >= 0 && s.top >= 0 && s.right <= width && s.bottom <= height, `second line cut off: ${at}`);
      }
    });
  }
});
