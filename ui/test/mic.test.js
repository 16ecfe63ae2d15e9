import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { install_fake_shell } from "./fake_shell.js";
import { load_body } from "./page_dom.js";

const HUD = "tavrine://hud";
const MOVED = "tavrine://window-moved";

let shell;
const btn = () => document.getElementById("btn");
const has = (cls) => btn().classList.contains(cls);
const flush = () => vi.advanceTimersByTimeAsync(0);
const count = (cmd) => shell.calls.filter((c) => c.cmd === cmd).length;

// The test document's window outlives each load of the page: its handlers go
// when the test ends.
let added = [];
const add_listener = window.addEventListener;
window.addEventListener = function (...args) {
  added.push(args);
  return add_listener.apply(this, args);
};

async function load_page(setup = () => {}) {
  for (const args of added) window.removeEventListener(...args);
  added = [];
  vi.resetModules();
  vi.useFakeTimers();
  load_body("mic.html");
  shell = install_fake_shell({ label: "mic" });
  setup(shell);
  await import("../src/mic.js");
  await flush();
}

// Mouse input as the webview delivers it to the page's window.
function mouse(type, x, y, button = 0) {
  window.dispatchEvent(new MouseEvent(type, { button, screenX: x, screenY: y, bubbles: true }));
}

// A press at (100, 100), moves by the given offsets from it, and a release.
async function gesture(moves, button = 0) {
  mouse("mousedown", 100, 100, button);
  for (const [dx, dy] of moves) mouse("mousemove", 100 + dx, 100 + dy);
  const last = moves.at(-1) ?? [0, 0];
  mouse("mouseup", 100 + last[0], 100 + last[1], button);
  await flush();
}

beforeEach(() => load_page());
afterEach(() => vi.useRealTimers());

describe("start-up", () => {
  it("subscribes to the HUD event from anyone and to its own window's moves", () => {
    expect(shell.calls).toEqual([
      { cmd: "plugin:event|listen", args: { event: HUD, target: { kind: "Any" }, handler: 1 } },
      { cmd: "plugin:event|listen", args: { event: MOVED, target: { kind: "Window", label: "mic" }, handler: 2 } },
    ]);
    expect(btn().className).toBe("");
    expect(btn().getAttribute("role")).toBe("button");
    expect(btn().querySelectorAll("#bars > i")).toHaveLength(5);
  });
});

describe("click or drag", () => {
  it.each([
    ["no movement", [], 0, 1],
    ["a travel of exactly 6", [[6, 0]], 0, 1],
    ["6 split over both axes", [[3, -3]], 0, 1],
    ["a travel of 7", [[7, 0]], 1, 0],
    ["4 across and 3 down", [[4, 3]], 1, 0],
    ["7 away and back before the release", [[7, 0], [0, 0]], 1, 0],
    ["a long drag starts one drag only", [[2, 0], [8, 0], [20, 5], [60, 40]], 1, 0],
    ["wobbling within 6", [[5, 0], [-5, 1], [0, 6]], 0, 1],
  ])("%s", async (_name, moves, drags, toggles) => {
    await gesture(moves);
    expect(count("plugin:window|start_dragging")).toBe(drags);
    expect(count("ui_toggle_ptt")).toBe(toggles);
    if (drags) {
      const call = shell.calls.find((c) => c.cmd === "plugin:window|start_dragging");
      expect(call.args).toEqual({ label: "mic" });
    }
  });

  it.each([
    ["middle", 1],
    ["right", 2],
  ])("a %s-button press expands the disc but neither toggles nor drags", async (_name, button) => {
    await gesture([[30, 30]], button);
    expect(has("expanded")).toBe(true);
    expect(count("ui_toggle_ptt")).toBe(0);
    expect(count("plugin:window|start_dragging")).toBe(0);
  });

  it("ignores a release without a press, and starts afresh at each press", async () => {
    mouse("mouseup", 0, 0);
    await flush();
    expect(count("ui_toggle_ptt")).toBe(0);
    // A drag whose release never came back: the next press is a new click.
    mouse("mousedown", 100, 100);
    mouse("mousemove", 130, 100);
    await gesture([]);
    expect(count("plugin:window|start_dragging")).toBe(1);
    expect(count("ui_toggle_ptt")).toBe(1);
  });

  it("toggles once per click, also while earlier toggles fail or are unanswered", async () => {
    shell.on("ui_toggle_ptt", () => ({ err: "busy" }));
    await gesture([]);
    shell.hold("ui_toggle_ptt");
    await gesture([]);
    await gesture([]);
    expect(count("ui_toggle_ptt")).toBe(3);
    expect(shell.calls.filter((c) => c.cmd === "ui_toggle_ptt").map((c) => c.args)).toEqual([{}, {}, {}]);
  });
});

describe("expansion", () => {
  it("expands at the press and collapses 1500 ms after the last activity", async () => {
    await gesture([]);
    expect(has("expanded")).toBe(true);
    await vi.advanceTimersByTimeAsync(1499);
    expect(has("expanded")).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(has("expanded")).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stays expanded while the pointer keeps moving", async () => {
    for (let i = 0; i < 20; i++) {
      mouse("mousemove", i, 0);
      await vi.advanceTimersByTimeAsync(1400);
      expect(has("expanded")).toBe(true);
    }
    await vi.advanceTimersByTimeAsync(100);
    expect(has("expanded")).toBe(false);
  });
});

describe("position", () => {
  it("saves only the last position of a burst, 400 ms after it", async () => {
    for (let i = 0; i <= 20; i++) {
      shell.deliver(MOVED, { x: 1000 + i, y: -20 - i });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(count("save_mic_pos")).toBe(0);
    await vi.advanceTimersByTimeAsync(299);
    expect(count("save_mic_pos")).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.calls.filter((c) => c.cmd === "save_mic_pos")).toEqual([
      { cmd: "save_mic_pos", args: { x: 1020, y: -40 } },
    ]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("does not repeat a failed save", async () => {
    shell.on("save_mic_pos", () => ({ err: "disk full" }));
    shell.deliver(MOVED, { x: 5, y: 6 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(count("save_mic_pos")).toBe(1);
  });
});

describe("dictation state", () => {
  it.each([
    [["listening"], "listening"],
    [["processing"], "processing"],
    [["listening", "processing"], "processing"],
    [["listening", "done"], ""],
    [["processing", "error"], ""],
    [["listening", "hide"], ""],
    [["listening", "canceled"], ""],
    [["listening", "Listening"], ""],
    [["listening", undefined], ""],
  ])("%j leaves the classes %j", async (states, classes) => {
    for (const state of states) shell.deliver(HUD, state === undefined ? {} : { state });
    await flush();
    expect(btn().className).toBe(classes);
  });

  it("keeps the expansion apart from the state", async () => {
    shell.deliver(HUD, { state: "listening" });
    mouse("mousemove", 1, 1);
    shell.deliver(HUD, { state: "done" });
    expect(btn().className).toBe("expanded");
    shell.deliver(HUD, null);
    expect(btn().className).toBe("expanded");
  });
});
