import { beforeEach, describe, expect, it, vi } from "vitest";
import { install_fake_shell, settle } from "./fake_shell.js";

let shell;
let core;
let win;

async function fresh_modules(label = "settings") {
  vi.resetModules();
  shell = install_fake_shell({ label });
  core = await import("../src/shell/core.js");
  win = await import("../src/shell/window.js");
}

function raw_bridge(post) {
  window.webkit = { messageHandlers: { tavrine: { postMessage: post } } };
}

beforeEach(() => fresh_modules());

describe("invoke_command", () => {
  it("sends the command and its arguments as one JSON text", async () => {
    const sent = [];
    raw_bridge((text) => (sent.push(text), Promise.resolve('{"ok":null}')));
    await core.invoke_command("load_config");
    await core.invoke_command("log_debug", { msg: "é → \"q\"" });
    expect(sent.map((t) => JSON.parse(t))).toEqual([
      { cmd: "load_config", args: {} },
      { cmd: "log_debug", args: { msg: "é → \"q\"" } },
    ]);
  });

  it.each([
    ["null", '{"ok":null}', null],
    ["false", '{"ok":false}', false],
    ["a text", '{"ok":"0.1.39"}', "0.1.39"],
    ["an object", '{"ok":{"version":"2.0.0","notes":null,"channel":"beta"}}',
      { version: "2.0.0", notes: null, channel: "beta" }],
  ])("resolves with the ok value: %s", async (_, reply, value) => {
    raw_bridge(() => Promise.resolve(reply));
    await expect(core.invoke_command("x")).resolves.toEqual(value);
  });

  it.each([
    ["the error text itself", '{"err":"command nope not found"}', "command nope not found"],
    ["an empty error text", '{"err":""}', ""],
    ["a non-text error value", '{"err":{"code":7}}', { code: 7 }],
    ["err even beside ok", '{"ok":1,"err":"bad"}', "bad"],
  ])("rejects with the err value: %s", async (_, reply, error) => {
    raw_bridge(() => Promise.resolve(reply));
    await expect(core.invoke_command("x")).rejects.toEqual(error);
  });

  it.each([
    ["not JSON", "ok"],
    ["JSON null", "null"],
    ["neither member", "{}"],
    ["an array", '["ok"]'],
  ])("rejects a malformed reply with a text: %s", async (_, reply) => {
    raw_bridge(() => Promise.resolve(reply));
    const error = await core.invoke_command("load_config").catch((e) => e);
    expect(typeof error).toBe("string");
    expect(error).toMatch(/malformed reply.*load_config/);
  });

  it.each([
    ["a rejected post", () => Promise.reject(new Error("handler gone"))],
    ["a post that throws", () => { throw new Error("handler gone"); }],
  ])("turns %s into a text rejection", async (_, post) => {
    raw_bridge(post);
    await expect(core.invoke_command("x")).rejects.toBe("handler gone");
  });

  it("rejects with a clear text when no shell is present", async () => {
    delete window.webkit;
    const error = await core.invoke_command("load_config").catch((e) => e);
    expect(typeof error).toBe("string");
    expect(error).toMatch(/outside Tavrine.*load_config/);
  });

  it("gives each answer to its own call whatever order they come in", async () => {
    shell.hold("a");
    shell.hold("b");
    const a = core.invoke_command("a");
    const b = core.invoke_command("b");
    shell.answer("b", { ok: "B" });
    shell.answer("a", { err: "A" });
    await expect(b).resolves.toBe("B");
    await expect(a).rejects.toBe("A");
  });
});

describe("callbacks", () => {
  it("delivers through run_callback by id, once callbacks only once", () => {
    const seen = [];
    const many = core.transform_callback((d) => seen.push(["many", d]));
    const one = core.transform_callback((d) => seen.push(["one", d]), true);
    expect(many).not.toBe(one);
    for (const n of [1, 2]) {
      shell.internals.run_callback(many, n);
      shell.internals.run_callback(one, n);
    }
    expect(seen).toEqual([["many", 1], ["one", 1], ["many", 2]]);
  });

  it("ignores deliveries to unknown or unregistered ids", () => {
    const fn = vi.fn();
    const id = core.transform_callback(fn);
    core.unregister_callback(id);
    expect(() => shell.internals.run_callback(id, {})).not.toThrow();
    expect(() => shell.internals.run_callback(9999, {})).not.toThrow();
    expect(fn).not.toHaveBeenCalled();
  });

  it("keeps what the shell put in the internals object", () => {
    expect(shell.internals.label).toBe("settings");
    expect(core.own_label()).toBe("settings");
  });
});

describe("events", () => {
  it("listens to any sender, delivers {event, id, payload}, and unlistens once", async () => {
    const got = [];
    const stop = await win.listen_event("tavrine://hud", (e) => got.push(e));
    const [listen] = shell.calls;
    expect(listen.cmd).toBe("plugin:event|listen");
    expect(listen.args).toEqual({
      event: "tavrine://hud",
      target: { kind: "Any" },
      handler: expect.any(Number),
    });

    shell.deliver("tavrine://hud", { state: "listening" });
    shell.deliver("tavrine://other", "x");
    expect(got).toEqual([{ event: "tavrine://hud", id: 41, payload: { state: "listening" } }]);

    await stop();
    await stop();
    expect(shell.calls.slice(1)).toEqual([
      { cmd: "plugin:event|unlisten", args: { event: "tavrine://hud", eventId: 41 } },
    ]);
    // An emission already on its way to the old handler id goes nowhere.
    shell.internals.run_callback(listen.args.handler, { event: "tavrine://hud", id: 41, payload: {} });
    expect(got).toHaveLength(1);
  });

  it("rejects with the shell's text when listening is refused, leaving no callback", async () => {
    shell.on("plugin:event|listen", () => ({ err: "event.listen not allowed" }));
    const handler = vi.fn();
    await expect(win.listen_event("tavrine://ptt", handler)).rejects.toBe("event.listen not allowed");
    shell.internals.run_callback(shell.calls[0].args.handler, { payload: "pressed" });
    expect(handler).not.toHaveBeenCalled();
  });

  it("emits with the event and payload", async () => {
    await expect(win.emit_event("tavrine://hud", { state: "hide" })).resolves.toBeNull();
    expect(shell.calls).toEqual([
      { cmd: "plugin:event|emit", args: { event: "tavrine://hud", payload: { state: "hide" } } },
    ]);
  });
});

describe("the page's own window", () => {
  it.each([
    ["click-through on", (w) => w.set_ignore_cursor_events(true),
      "plugin:window|set_ignore_cursor_events", { label: "settings", value: true }],
    ["click-through off", (w) => w.set_ignore_cursor_events(false),
      "plugin:window|set_ignore_cursor_events", { label: "settings", value: false }],
    ["dragging", (w) => w.start_dragging(), "plugin:window|start_dragging", { label: "settings" }],
    ["icon from a byte view", (w) => w.set_icon(new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4)),
      "plugin:window|set_icon", { label: "settings", value: [1, 2, 3] }],
    ["icon from a path", (w) => w.set_icon("/icons/tray.png"),
      "plugin:window|set_icon", { label: "settings", value: "/icons/tray.png" }],
  ])("%s", async (_, op, cmd, args) => {
    await op(win.current_window());
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it("passes an image the shell holds by its resource id", async () => {
    const { Image } = await import("../src/shell/image.js");
    shell.on("plugin:image|from_bytes", () => ({ ok: 12 }));
    const image = await Image.from_bytes(new ArrayBuffer(2));
    await win.current_window().set_icon(image);
    expect(shell.calls).toEqual([
      { cmd: "plugin:image|from_bytes", args: { bytes: [0, 0] } },
      { cmd: "plugin:window|set_icon", args: { label: "settings", value: 12 } },
    ]);
  });

  it("reports each move of the own window as its {x, y}", async () => {
    const moves = [];
    await win.current_window().on_window_moved((p) => moves.push(p));
    expect(shell.calls[0].args).toMatchObject({
      event: "tavrine://window-moved",
      target: { kind: "Window", label: "settings" },
    });
    shell.deliver("tavrine://window-moved", { x: -1920, y: 40 });
    shell.deliver("tavrine://window-moved", { x: 12, y: 7 });
    expect(moves).toEqual([{ x: -1920, y: 40 }, { x: 12, y: 7 }]);
  });

  it("takes the label the shell gave the page, not a fixed one", async () => {
    await fresh_modules("mic");
    await win.current_window().start_dragging();
    expect(shell.calls).toEqual([{ cmd: "plugin:window|start_dragging", args: { label: "mic" } }]);
  });
});

describe("focus of the own webview window", () => {
  it("subscribes to focus and blur of the own webview window and reports true/false", async () => {
    const { current_webview_window } = await import("../src/shell/webviewWindow.js");
    const seen = [];
    const stop = await current_webview_window().on_focus_changed((f) => seen.push(f));
    expect(shell.calls.map((c) => c.args)).toEqual([
      { event: "tavrine://window-focus", target: { kind: "WebviewWindow", label: "settings" }, handler: expect.any(Number) },
      { event: "tavrine://window-blur", target: { kind: "WebviewWindow", label: "settings" }, handler: expect.any(Number) },
    ]);
    shell.deliver("tavrine://window-blur", null);
    shell.deliver("tavrine://window-focus", null);
    expect(seen).toEqual([false, true]);

    await stop();
    expect(shell.calls.slice(2).map((c) => [c.cmd, c.args.event])).toEqual([
      ["plugin:event|unlisten", "tavrine://window-focus"],
      ["plugin:event|unlisten", "tavrine://window-blur"],
    ]);
    expect(shell.listeners.size).toBe(0);
  });

  it("rejects and drops the focus subscription when the blur one is refused", async () => {
    const { current_webview_window } = await import("../src/shell/webviewWindow.js");
    shell.on("plugin:event|listen", (args) =>
      args.event === "tavrine://window-blur" ? { err: "not allowed" } : { ok: 5 });
    await expect(current_webview_window().on_focus_changed(() => {})).rejects.toBe("not allowed");
    await settle();
    expect(shell.calls.at(-1)).toEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "tavrine://window-focus", eventId: 5 },
    });
  });

  it("keeps the window operations on the webview window", async () => {
    const { current_webview_window } = await import("../src/shell/webviewWindow.js");
    await current_webview_window().set_ignore_cursor_events(true);
    expect(shell.calls).toEqual([
      { cmd: "plugin:window|set_ignore_cursor_events", args: { label: "settings", value: true } },
    ]);
  });
});

describe("application, process and settings record", () => {
  const record = { hotkey: "F8", sounds: false, mic_button_pos: [10, -20] };

  it.each([
    ["package_version", "../src/shell/app.js", (m) => m.package_version(),
      "plugin:app|version", {}, { ok: "0.1.39" }, "0.1.39"],
    ["load", "../src/config.js", (m) => m.load(), "load_config", {}, { ok: record }, record],
    ["save", "../src/config.js", (m) => m.save(record),
      "save_config", { config: record }, { ok: null }, null],
  ])("%s", async (_, path, op, cmd, args, reply, result) => {
    const mod = await import(path);
    shell.on(cmd, () => reply);
    await expect(op(mod)).resolves.toEqual(result);
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it("hands a failed save to the caller as the shell's text", async () => {
    const config = await import("../src/config.js");
    shell.on("save_config", () => ({ err: "invalid args `config` for command `save_config`: missing field `hotkey`" }));
    await expect(config.save({})).rejects.toBe(
      "invalid args `config` for command `save_config`: missing field `hotkey`");
  });

  it("asks for a restart and never hears back", async () => {
    const { restart_app } = await import("../src/shell/process.js");
    shell.hold("plugin:process|restart");
    const settled = vi.fn();
    restart_app().then(settled, settled);
    await settle();
    expect(shell.calls).toEqual([{ cmd: "plugin:process|restart", args: {} }]);
    expect(settled).not.toHaveBeenCalled();
  });

  it("wraps the default window icon, or answers null without one", async () => {
    const app = await import("../src/shell/app.js");
    const { Image } = await import("../src/shell/image.js");
    shell.on("plugin:app|default_window_icon", () => ({ ok: 3 }));
    const icon = await app.default_window_icon();
    expect(icon).toBeInstanceOf(Image);
    shell.on("plugin:image|size", (args) => ({ ok: { rid: args.rid, width: 32, height: 32 } }));
    await expect(icon.size()).resolves.toEqual({ rid: 3, width: 32, height: 32 });
    shell.on("plugin:app|default_window_icon", () => ({ ok: null }));
    await expect(app.default_window_icon()).resolves.toBeNull();
  });
});
