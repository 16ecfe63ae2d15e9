import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  classify_key_press,
  display_hotkey,
  key_name_for_code,
} from "../src/settings/hotkey.js";
import { $, CONFIG, key, open_settings, settle, trace } from "./settings_page.js";

describe("key_name_for_code", () => {
  const named = [
    ["Space", "Space"], ["Enter", "Enter"], ["NumpadEnter", "Enter"], ["Tab", "Tab"],
    ["Escape", "Escape"], ["Backquote", "`"], ["Minus", "-"], ["Equal", "="],
    ["BracketLeft", "["], ["BracketRight", "]"], ["Semicolon", ";"], ["Quote", "'"],
    ["Comma", ","], ["Period", "."], ["Slash", "/"], ["Backslash", "\\"],
    ["ArrowUp", "Up"], ["ArrowDown", "Down"], ["ArrowLeft", "Left"], ["ArrowRight", "Right"],
    ["Home", "Home"], ["End", "End"], ["PageUp", "PageUp"], ["PageDown", "PageDown"],
    ["Insert", "Insert"], ["Delete", "Delete"], ["Backspace", "Backspace"],
    ["NumpadAdd", "NumpadAdd"], ["NumpadSubtract", "NumpadSubtract"],
    ["NumpadMultiply", "NumpadMultiply"], ["NumpadDivide", "NumpadDivide"],
    ["NumpadDecimal", "NumpadDecimal"],
  ];

  it("knows the 32 named keys", () => {
    expect(named).toHaveLength(32);
    for (const [code, name] of named) expect(key_name_for_code(code), code).toBe(name);
  });

  it.each([
    ["KeyA", "A"], ["KeyZ", "Z"], ["Digit0", "0"], ["Digit9", "9"],
    ["F1", "F1"], ["F9", "F9"], ["F12", "F12"], ["F24", "F24"],
    ["Numpad0", "Numpad0"], ["Numpad9", "Numpad9"],
    ["CapsLock", null], ["PrintScreen", null], ["ScrollLock", null], ["Pause", null],
    ["NumLock", null], ["ContextMenu", null], ["NumpadEqual", null], ["IntlBackslash", null],
    ["AudioVolumeUp", null], ["MediaPlayPause", null], ["ShiftLeft", null], ["F", null],
    ["F123", null], ["Numpad10", null], ["Keya", null], ["KeyAB", null], ["Digit", null],
    ["toString", null], ["", null], [undefined, null],
  ])("%s → %j", (code, name) => {
    expect(key_name_for_code(code)).toBe(name);
  });
});

describe("classify_key_press", () => {
  const press = (code, mods = "") => ({
    code,
    ctrlKey: mods.includes("c"),
    altKey: mods.includes("a"),
    shiftKey: mods.includes("s"),
    metaKey: mods.includes("m"),
  });

  it.each([
    // platform, code, held (c a s m), result
    ["windows", "ControlLeft", "c", { kind: "modifier", display: "Ctrl …" }],
    ["windows", "ShiftLeft", "cs", { kind: "modifier", display: "Ctrl + Shift …" }],
    ["linux", "MetaLeft", "am", { kind: "modifier", display: "Alt + Super …" }],
    ["mac", "AltRight", "ca", { kind: "modifier", display: "⌃ ⌥ …" }],
    ["windows", "KeyA", "", { kind: "needs-mod" }],
    ["windows", "Space", "", { kind: "needs-mod" }],
    ["windows", "CapsLock", "", { kind: "unsupported" }],
    ["windows", "CapsLock", "c", { kind: "unsupported" }],
    ["windows", "F5", "", { kind: "combo", accelerator: "F5", display: "F5" }],
    ["windows", "F5", "s", { kind: "combo", accelerator: "Shift+F5", display: "Shift + F5" }],
    ["windows", "NumpadEnter", "c", { kind: "combo", accelerator: "Control+Enter", display: "Ctrl + Enter" }],
    ["windows", "Space", "ca", { kind: "combo", accelerator: "Control+Alt+Space", display: "Ctrl + Alt + Space" }],
    ["windows", "KeyK", "msac", { kind: "combo", accelerator: "Control+Alt+Shift+Super+K", display: "Ctrl + Alt + Shift + Win + K" }],
    ["linux", "Digit1", "m", { kind: "combo", accelerator: "Super+1", display: "Super + 1" }],
    ["linux", "Backslash", "c", { kind: "combo", accelerator: "Control+\\", display: "Ctrl + \\" }],
    ["mac", "Space", "cs", { kind: "combo", accelerator: "Control+Shift+Space", display: "⌃ ⇧ Space" }],
    ["mac", "Numpad3", "m", { kind: "combo", accelerator: "Super+Numpad3", display: "⌘ Numpad3" }],
  ])("%s %s with %j", (platform, code, mods, result) => {
    expect(classify_key_press(press(code, mods), platform)).toEqual(result);
  });
});

describe("display_hotkey", () => {
  it.each([
    ["windows", "Control+Alt+Space", "Ctrl + Alt + Space"],
    ["linux", "Control+Alt+Space", "Ctrl + Alt + Space"],
    ["mac", "Control+Alt+Space", "⌃ ⌥ Space"],
    ["windows", "Super+Shift+F2", "Win + Shift + F2"],
    ["linux", "Super+Shift+F2", "Super + Shift + F2"],
    ["windows", "F9", "F9"],
    // Only exact modifier names are relabelled; the rest is shown as stored.
    ["windows", "control+alt+X", "control + alt + X"],
  ])("%s %s → %s", (platform, accelerator, text) => {
    expect(display_hotkey(accelerator, platform)).toBe(text);
  });
});

describe("refresh_hotkey_display", () => {
  it.each([
    ["shows the stored hotkey", {}, "Ctrl + Alt + Space", ""],
    ["writes the registration notice", { status: { ok: "F9: key is taken" } },
      "Ctrl + Alt + Space", "This shortcut couldn’t be registered on your system — click it and pick another."],
    ["an empty status text is no problem", { status: { ok: "" } }, "Ctrl + Alt + Space", ""],
    ["a status that fails is ignored", { status: { err: "boom" } }, "Ctrl + Alt + Space", ""],
    ["a load that fails changes nothing", { load: { err: "boom" } }, "⌥ Space", ""],
    ["a record without a hotkey text changes nothing", { load: { ok: { hotkey: 9 } } }, "⌥ Space", ""],
    ["no record changes nothing", { load: { ok: "F9" } }, "⌥ Space", ""],
  ])("%s", async (_, { status, load }, cap, line) => {
    await open_settings({
      setup: (s) => {
        if (status) s.on("hotkey_status", () => status);
        if (load) s.on("load_config", () => load);
      },
    });
    expect($("hotkey").textContent).toBe(cap);
    expect($("hotkeyStatus").textContent).toBe(line);
  });

  it("leaves the status line alone when no problem is pending", async () => {
    const shell = await open_settings();
    $("hotkeyStatus").textContent = "kept";
    shell.deliver("tavrine://window-focus", null);
    await settle();
    expect($("hotkeyStatus").textContent).toBe("kept");
  });
});

describe("capture", () => {
  let shell;
  const cap = () => $("hotkey");
  const status = () => $("hotkeyStatus");
  const since = (from) => shell.calls.slice(from).map(trace);
  const REC_HINT = "Press your new shortcut — a modifier + key (e.g. ⌃⇧Space), or an F-key alone. Esc to cancel.";
  const NEEDS_MOD = "That key alone won’t work — add a modifier (e.g. Ctrl/⌥ + key), or use an F-key alone.";
  const CANCELLED = "cancelled — keeping the old shortcut";

  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    shell = await open_settings({ platform: "windows" });
  });
  afterEach(() => vi.useRealTimers());

  async function wait(ms) {
    vi.advanceTimersByTime(ms);
    await settle();
  }

  it("starts on a click: press keys, the hint, and keys no longer reach the page", async () => {
    cap().click();
    expect(cap().className).toBe("rec");
    expect(cap().textContent).toBe("press keys…");
    expect(status().textContent).toBe(REC_HINT);
    const seen = vi.fn();
    document.body.addEventListener("keydown", seen);
    const event = key("keydown", "ControlLeft", { key: "Control", ctrl: true });
    expect(event.defaultPrevented).toBe(true);
    expect(seen).not.toHaveBeenCalled();
    expect(cap().textContent).toBe("Ctrl …");
    key("keydown", "ShiftLeft", { key: "Shift", ctrl: true, shift: true });
    expect(cap().textContent).toBe("Ctrl + Shift …");
    // Shift up with Control still held: the cap stays.
    key("keyup", "ShiftLeft", { key: "Shift", ctrl: true });
    expect(cap().textContent).toBe("Ctrl + Shift …");
    key("keyup", "ControlLeft", { key: "Control" });
    expect(cap().textContent).toBe("press keys…");
  });

  // As WebKitGTK reports them: Super as "OSLeft"/"OSRight" without metaKey,
  // and a modifier's own flag still set on its release.
  it.each([
    ["Super and a letter", [["OSLeft", {}, "Win …"], ["KeyX", {}]], "Super+X"],
    ["Control, Super and a letter", [["ControlLeft", { ctrl: true }, "Ctrl …"],
      ["OSRight", { ctrl: true }, "Ctrl + Win …"], ["KeyK", { ctrl: true }]], "Control+Super+K"],
    ["all four and an F-key", [["ControlLeft", { ctrl: true }], ["AltLeft", { ctrl: true, alt: true }],
      ["ShiftLeft", { ctrl: true, alt: true, shift: true }], ["OSLeft", { ctrl: true, alt: true, shift: true }],
      ["F12", { ctrl: true, alt: true, shift: true }]], "Control+Alt+Shift+Super+F12"],
  ])("sees the Super key as this webview reports it: %s", async (_, presses, accelerator) => {
    cap().click();
    const from = shell.calls.length;
    for (const [code, flags, shown] of presses) {
      key("keydown", code, flags);
      if (shown) expect(cap().textContent).toBe(shown);
    }
    await settle();
    expect(since(from)).toEqual([`set_hotkey {"hotkey":"${accelerator}"}`]);
  });

  it.each([
    ["Control", [["ControlLeft", { ctrl: true }]], [["ControlLeft", { ctrl: true }]]],
    ["Super", [["OSLeft", {}]], [["OSLeft", {}]]],
    ["Control then Shift, each with its own flag", [["ControlLeft", { ctrl: true }], ["ShiftLeft", { ctrl: true, shift: true }]],
      [["ShiftLeft", { ctrl: true, shift: true }], ["ControlLeft", { ctrl: true }]]],
  ])("letting go of %s alone puts press keys back", (_, downs, ups) => {
    cap().click();
    for (const [code, flags] of downs) key("keydown", code, flags);
    expect(cap().textContent).not.toBe("press keys…");
    for (const [code, flags] of ups) key("keyup", code, flags);
    expect(cap().textContent).toBe("press keys…");
  });

  it("shows the core's refusal of the paste's own keys and keeps the old shortcut", async () => {
    const refusal = "Control+V is the paste's own shortcut: choose another";
    shell.on("set_hotkey", ({ hotkey }) => (hotkey === "Control+V" ? { err: refusal } : { ok: null }));
    cap().click();
    key("keydown", "ControlLeft", { ctrl: true });
    key("keydown", "KeyV", { ctrl: true });
    await settle();
    expect(status().textContent).toBe(`✗ ${refusal} — keeping the old shortcut`);
    expect(cap().textContent).toBe("Ctrl + Alt + Space");
  });

  it("sends a combo in canonical order and shows the answer, cleared 4 s later", async () => {
    cap().click();
    const from = shell.calls.length;
    key("keydown", "AltLeft", { key: "Alt", alt: true });
    key("keydown", "ControlLeft", { key: "Control", alt: true, ctrl: true });
    key("keydown", "Space", { key: " ", alt: true, ctrl: true });
    expect(cap().className).toBe("");
    await settle();
    expect(since(from)).toEqual(['set_hotkey {"hotkey":"Control+Alt+Space"}']);
    expect(cap().textContent).toBe("Ctrl + Alt + Space");
    expect(status().textContent).toBe("✓ shortcut updated");
    // Keys after the capture are the page's again.
    expect(key("keydown", "KeyA").defaultPrevented).toBe(false);
    await wait(3999);
    expect(status().textContent).toBe("✓ shortcut updated");
    await wait(1);
    expect(status().textContent).toBe("");
  });

  it("shows a refusal of set_hotkey cut to 60 characters, puts the stored hotkey back, and clears it", async () => {
    const error = "x".repeat(59) + "😀" + "y".repeat(40);
    shell.on("set_hotkey", () => ({ err: error }));
    cap().click();
    const from = shell.calls.length;
    key("keydown", "F7", { key: "F7" });
    await settle();
    expect(since(from)).toEqual(['set_hotkey {"hotkey":"F7"}', "load_config", "hotkey_status"]);
    expect(status().className).toBe("hotkey-status err");
    // Sixty characters, the emoji whole.
    expect(status().textContent).toBe(`✗ ${"x".repeat(59)}😀 — keeping the old shortcut`);
    expect(cap().textContent).toBe("Ctrl + Alt + Space");
    await wait(4000);
    expect(status().textContent).toBe("");
    expect(status().className).toBe("hotkey-status");
  });

  it("a refusal that is no text still reads as one", async () => {
    shell.on("set_hotkey", () => ({ err: { code: 5 } }));
    cap().click();
    key("keydown", "F7", { key: "F7" });
    await settle();
    expect(status().textContent).toBe('✗ {"code":5} — keeping the old shortcut');
  });

  it("a key that needs a modifier is refused with the nudge, then the hint comes back after 2200 ms", async () => {
    cap().click();
    const from = shell.calls.length;
    key("keydown", "KeyA", { key: "a" });
    expect(status().className).toBe("hotkey-status err");
    expect(status().textContent).toBe(NEEDS_MOD);
    expect(cap().textContent).toBe("press keys…");
    await wait(1000);
    // A second refusal starts the hint timer anew.
    key("keydown", "CapsLock", { key: "CapsLock", ctrl: true });
    expect(status().textContent).toBe("That key isn’t supported for shortcuts — try another.");
    await wait(2199);
    expect(status().className).toBe("hotkey-status err");
    await wait(1);
    expect(status().className).toBe("hotkey-status");
    expect(status().textContent).toBe(REC_HINT);
    expect(cap().className).toBe("rec");
    expect(since(from)).toEqual([]);
  });

  it("Escape ends at once with an empty line and the stored hotkey back", async () => {
    cap().click();
    const from = shell.calls.length;
    key("keydown", "Escape", { key: "Escape" });
    expect(status().textContent).toBe("");
    await settle();
    expect(since(from)).toEqual(["load_config", "hotkey_status"]);
    expect(cap().textContent).toBe("Ctrl + Alt + Space");
    expect(cap().className).toBe("");
  });

  it.each([
    ["20 s without a key", async () => wait(20000)],
    ["the window losing focus", async () => window.dispatchEvent(new Event("blur"))],
  ])("%s cancels, and the line clears 3 s later", async (_, cause) => {
    cap().click();
    await cause();
    await settle();
    expect(status().textContent).toBe(CANCELLED);
    expect(cap().textContent).toBe("Ctrl + Alt + Space");
    await wait(2999);
    expect(status().textContent).toBe(CANCELLED);
    await wait(1);
    expect(status().textContent).toBe("");
  });

  it("each key press puts the idle time back to 20 s", async () => {
    cap().click();
    await wait(19000);
    key("keydown", "ControlLeft", { key: "Control", ctrl: true });
    await wait(19999);
    expect(cap().className).toBe("rec");
    await wait(1);
    expect(status().textContent).toBe(CANCELLED);
  });

  it("a clear timer leaves the line alone when a new capture runs", async () => {
    shell.hold("set_hotkey");
    cap().click();
    key("keydown", "F8", { key: "F8" });
    await settle();
    // A new capture starts while the answer is still out.
    cap().click();
    shell.answer("set_hotkey", { ok: null });
    await settle();
    expect(status().textContent).toBe("✓ shortcut updated");
    await wait(4000);
    expect(status().textContent).toBe("✓ shortcut updated");
    expect(cap().className).toBe("rec");
  });

  // The Escape's own refresh finds the key taken: that notice is newer than the
  // capture's end and outlives its clear.
  it("a clear timer leaves a line written after it alone", async () => {
    cap().click();
    shell.on("hotkey_status", () => ({ ok: "F9: key is taken" }));
    key("keydown", "Escape", { key: "Escape" });
    await settle();
    const notice = "This shortcut couldn’t be registered on your system — click it and pick another.";
    expect(status().textContent).toBe(notice);
    await wait(3000);
    expect(status().textContent).toBe(notice);
  });

  it("a second click while capturing changes nothing", async () => {
    cap().click();
    key("keydown", "ControlLeft", { key: "Control", ctrl: true });
    cap().click();
    expect(cap().textContent).toBe("Ctrl …");
  });
});

describe("switches", () => {
  const since = (shell, from) => shell.calls.slice(from).map(trace);

  it("show the loaded settings", async () => {
    await open_settings({
      platform: "mac",
      config: { ...CONFIG, sounds: false, mic_button: false, tap_modifier: "command" },
    });
    expect($("sounds-check").checked).toBe(false);
    expect($("micbtn-check").checked).toBe(false);
    const active = [...document.querySelectorAll("#tapmod-seg .active")].map((b) => b.dataset.tapmod);
    expect(active).toEqual(["command"]);
  });

  it("an absent tap key counts as option, absent switches as on", async () => {
    const { sounds, mic_button, tap_modifier, ...rest } = CONFIG;
    await open_settings({ platform: "mac", config: rest });
    expect($("sounds-check").checked).toBe(true);
    expect($("micbtn-check").checked).toBe(true);
    expect(document.querySelector("#tapmod-seg .active").dataset.tapmod).toBe("option");
  });

  it("a change loads the record afresh and saves it whole with the one member changed", async () => {
    const shell = await open_settings();
    // The core moved the floating button and fell back to F9 meanwhile.
    const now = { ...CONFIG, hotkey: "F9", mic_button_pos: [300, 400] };
    shell.set_stored(now);
    const from = shell.calls.length;
    $("sounds-check").checked = false;
    $("sounds-check").dispatchEvent(new Event("change"));
    await settle();
    expect(since(shell, from)).toEqual(["load_config", `save_config ${JSON.stringify({ config: { ...now, sounds: false } })}`]);
  });

  it("a tap key click saves, then moves the marker; a failed save leaves it", async () => {
    const shell = await open_settings({ platform: "mac" });
    const marked = () => document.querySelector("#tapmod-seg .active").dataset.tapmod;
    document.querySelector('[data-tapmod="control"]').click();
    await settle();
    expect(shell.stored().tap_modifier).toBe("control");
    expect(marked()).toBe("control");
    shell.on("save_config", () => ({ err: "disk full" }));
    document.querySelector('[data-tapmod="option"]').click();
    await settle();
    expect(marked()).toBe("control");
  });

  it("saves nothing when the load answers no record", async () => {
    const shell = await open_settings();
    shell.on("load_config", () => ({ ok: null }));
    const from = shell.calls.length;
    $("sounds-check").click();
    await settle();
    expect(since(shell, from)).toEqual(["load_config"]);
    expect($("sounds-check").checked).toBe(false);
  });

  it("the floating button goes through set_mic_button, a failure leaves the switch", async () => {
    const shell = await open_settings();
    shell.on("set_mic_button", () => ({ err: "no" }));
    const from = shell.calls.length;
    $("micbtn-check").click();
    await settle();
    expect(since(shell, from)).toEqual(['set_mic_button {"on":false}']);
    expect($("micbtn-check").checked).toBe(false);
  });
});

describe("permissions", () => {
  const row = (p) => ({
    dot: $(`${p}-dot`).className,
    desc: $(`${p}-desc`).textContent,
    key: $(`${p}-desc`).dataset.i18n,
    fix: $(`${p}-fix`).style.display,
  });
  const ok = { dot: "perm-dot ok", desc: "Granted", key: "perm.micOk", fix: "none" };
  const unknown = { dot: "perm-dot err", desc: "Couldn’t check — close and reopen Settings", key: "perm.unknown", fix: "" };

  it.each([
    ["windows", { ok: true }, ok],
    ["windows", { ok: false }, { dot: "perm-dot err", key: "perm.micNeedWin", fix: "",
      desc: "Blocked or no microphone — open Settings → Privacy → Microphone and allow desktop apps" }],
    ["linux", { ok: false }, { dot: "perm-dot err", key: "perm.micNeedLinux", fix: "",
      desc: "No microphone available — open the sound settings and choose an input device" }],
    ["mac", { ok: false }, { dot: "perm-dot err", key: "perm.micNeed", fix: "",
      desc: "Not responding — remove Tavrine from the Microphone list (− button), then reopen the app" }],
    ["linux", { err: "denied" }, unknown],
    ["linux", { ok: "yes" }, unknown],
  ])("%s, microphone answer %j", async (platform, answer, expected) => {
    const shell = await open_settings({ platform, setup: (s) => s.on("request_mic_permission", () => answer) });
    expect(row("mic")).toEqual(expected);
    expect(shell.calls.map((c) => c.cmd).includes("ax_trusted")).toBe(platform === "mac");
  });

  it.each([
    [{ ok: true }, { dot: "perm-dot ok", desc: "Granted — auto-paste enabled", key: "perm.axOk", fix: "none" }],
    [{ ok: false }, { dot: "perm-dot err", key: "perm.axNeed", fix: "",
      desc: "Not responding — remove Tavrine from the Accessibility list (− button), then reopen the app" }],
    [{ err: "x" }, unknown],
  ])("on a Mac, after the microphone, accessibility answer %j", async (answer, expected) => {
    const shell = await open_settings({ platform: "mac", setup: (s) => s.on("ax_trusted", () => answer) });
    expect(row("ax")).toEqual(expected);
    const cmds = shell.calls.map((c) => c.cmd);
    expect(cmds.indexOf("ax_trusted")).toBeGreaterThan(cmds.indexOf("request_mic_permission"));
  });

  it("Fix opens the settings and the card keeps its text; a language switch checks again", async () => {
    const shell = await open_settings({ setup: (s) => s.on("request_mic_permission", () => ({ ok: false })) });
    const from = shell.calls.length;
    window.fixMic();
    await settle();
    expect(shell.calls.slice(from).map(trace)).toEqual(["open_mic_settings"]);
    expect(row("mic").key).toBe("perm.micNeedLinux");
    shell.on("request_mic_permission", () => ({ ok: true }));
    document.querySelector('[data-lang="ar"]').click();
    await settle();
    expect(row("mic")).toEqual({ ...ok, desc: "مسموح" });
  });
});
