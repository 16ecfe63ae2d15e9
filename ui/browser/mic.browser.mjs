// The floating microphone button in Chromium: its four looks, clicks and drags
// with a real pointer, and the idle page.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { activity, calls, close_page, emit, frames, open_page, pixel, screenshot, shutdown } from "./harness.mjs";

const HUD = "tavrine://hud";
const CORAL = [0xff, 0x6b, 0x4a, 255];
const GREEN = [0x2e, 0xa8, 0x91, 255];
const CHARCOAL = [0x1e, 0x1e, 0x1e, 255];
const CLEAR = [0, 0, 0, 0];

after(shutdown);

const disc = (page) =>
  page.evaluate(() => {
    const b = document.getElementById("btn");
    const r = b.getBoundingClientRect();
    return { size: [r.width, r.height], classes: b.className, shadow: getComputedStyle(b).boxShadow };
  });

// Centre of the nth bar (1-based), in CSS pixels.
const bar_centre = (page, n) =>
  page.evaluate((i) => {
    const r = document.querySelectorAll("#bars i")[i - 1].getBoundingClientRect();
    return { x: Math.floor(r.left + r.width / 2), y: Math.floor(r.top + r.height / 2) };
  }, n);

const count = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd).length;
// Waits until the 150 ms transitions of the change just made have ended,
// however long that takes on a busy machine (getAnimations applies the change
// first). Polled from here: the page's own timers may be held by a fake clock.
async function settle(page) {
  const moving = () =>
    page.evaluate(() =>
      document.getAnimations().some((a) => a instanceof CSSTransition && a.playState !== "finished"),
    );
  while (await moving()) await page.waitForTimeout(20);
}

describe("mic page looks", () => {
  let page;
  before(async () => {
    page = await open_page("mic");
  });
  after(() => close_page(page));

  it("at rest: a 22 px charcoal disc in a transparent window, bars still", async () => {
    const file = await screenshot(page, "mic-rest.png");
    assert.deepEqual(await disc(page), { size: [22, 22], classes: "", shadow: "none" });
    for (const [x, y] of [[0, 0], [55, 0], [0, 55], [55, 55], [28, 10], [10, 28]]) {
      assert.deepEqual(pixel(file, x, y), CLEAR, `(${x}, ${y})`);
    }
    assert.deepEqual(pixel(file, 20, 28), CHARCOAL);
    assert.equal((await activity(page)).running_animations, 0);
  });

  it("expanded: 46 px across, bars full size and still", async () => {
    // On a page whose clock stands still: the collapse 1500 ms after the
    // pointer's last move cannot come before the look is taken.
    const held = await open_page("mic", { clock: true });
    try {
      await held.clock.pauseAt(await held.evaluate(() => Date.now() + 1000));
      await held.mouse.move(28, 28);
      await settle(held);
      const file = await screenshot(held, "mic-expanded.png");
      assert.deepEqual((await disc(held)).size, [46, 46]);
      const bar = await bar_centre(held, 1);
      assert.deepEqual(pixel(file, bar.x, bar.y), CORAL);
      assert.deepEqual(pixel(file, 0, 0), CLEAR);
    } finally {
      await close_page(held);
    }
  });

  it("listening: coral bars dancing out of step at 900 ms", async () => {
    await emit(page, HUD, { state: "listening" });
    await settle(page);
    await screenshot(page, "mic-listening.png");
    const still = await screenshot(page, "mic-listening-still.png", { animations: "disabled" });
    const bar = await bar_centre(page, 5);
    assert.deepEqual(pixel(still, bar.x, bar.y), CORAL);
    const anims = await page.evaluate(() =>
      document.getAnimations().filter((a) => a.animationName === "dance").map((a) => [a.effect.getTiming().duration, a.effect.getTiming().delay]),
    );
    assert.deepEqual(anims, [[900, -80], [900, -240], [900, -400], [900, -160], [900, -320]]);
  });

  it("processing: green bars in step at 1600 ms, the disc still large after the activity ends", async () => {
    await emit(page, HUD, { state: "processing" });
    await page.waitForTimeout(1600);
    await screenshot(page, "mic-processing.png");
    const still = await screenshot(page, "mic-processing-still.png", { animations: "disabled" });
    const look = await disc(page);
    assert.deepEqual([look.size, look.classes], [[46, 46], "processing"]);
    const bar = await bar_centre(page, 3);
    assert.deepEqual(pixel(still, bar.x, bar.y), GREEN);
    const anims = await page.evaluate(() =>
      document.getAnimations().filter((a) => a.animationName === "dance").map((a) => [a.effect.getTiming().duration, a.effect.getTiming().delay]),
    );
    assert.deepEqual(anims, Array(5).fill([1600, 0]));
  });

  it("returns to rest on done, with nothing left running", async () => {
    await emit(page, HUD, { state: "done", english: "x", arabic: "" });
    await settle(page);
    assert.deepEqual(await disc(page), { size: [22, 22], classes: "", shadow: "none" });
    const idle = await activity(page);
    assert.deepEqual([idle.pending_timeouts, idle.running_intervals, idle.running_animations], [0, 0, 0]);
  });
});

describe("mic page pointer", () => {
  let page;
  before(async () => {
    page = await open_page("mic");
  });
  after(() => close_page(page));

  async function gesture(path) {
    const [x0, y0] = path[0];
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    for (const [x, y] of path.slice(1)) await page.mouse.move(x, y);
    await page.mouse.up();
    await frames(page, 1);
  }

  for (const [name, path, drags, toggles] of [
    ["a click in a transparent corner toggles", [[2, 2]], 0, 1],
    ["a travel of 6 is still a click", [[28, 28], [31, 31]], 0, 1],
    ["4 across and 3 down starts a drag and no toggle", [[28, 28], [32, 31]], 1, 0],
    ["away and back starts one drag", [[28, 28], [40, 28], [28, 28]], 1, 0],
  ]) {
    it(name, async () => {
      const before_drags = await count(page, "plugin:window|start_dragging");
      const before_toggles = await count(page, "ui_toggle_ptt");
      await gesture(path);
      assert.equal((await count(page, "plugin:window|start_dragging")) - before_drags, drags);
      assert.equal((await count(page, "ui_toggle_ptt")) - before_toggles, toggles);
    });
  }

  it("a right click expands but never toggles", async () => {
    const before_toggles = await count(page, "ui_toggle_ptt");
    await page.mouse.click(28, 28, { button: "right" });
    assert.equal(await count(page, "ui_toggle_ptt"), before_toggles);
    assert.match((await disc(page)).classes, /expanded/);
  });
});

describe("mic page timers", () => {
  let page;
  before(async () => {
    page = await open_page("mic", { clock: true });
    // Time moves only when the test says.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  });
  after(() => close_page(page));

  it("collapses 1500 ms after the last activity", async () => {
    await page.mouse.move(20, 20);
    await page.clock.runFor(1000);
    await page.mouse.move(22, 22);
    await page.clock.runFor(1499);
    assert.match((await disc(page)).classes, /expanded/);
    await page.clock.runFor(1);
    assert.equal((await disc(page)).classes, "");
  });

  it("stores the window's last position once it comes to rest", async () => {
    for (let i = 0; i < 8; i++) {
      await emit(page, "tavrine://window-moved", { x: 1800 + i * 3, y: 900 - i });
      await page.clock.runFor(100);
    }
    await page.clock.runFor(299);
    assert.equal(await count(page, "save_mic_pos"), 0);
    await page.clock.runFor(1);
    const saves = (await calls(page)).filter((c) => c.cmd === "save_mic_pos");
    assert.deepEqual(saves.map((c) => c.args), [{ x: 1821, y: 893 }]);
  });
});
