// The Hotkey card: the key cap with its registration notice, recording a new
// shortcut from the keyboard, the tap key and the two switches.
import { invoke_command } from "../shell/core.js";
import { load } from "../config.js";
import { error_text, is_record, language, platform, translate } from "./frame.js";
import { change_setting } from "./store.js";

export const MODIFIER_ORDER = ["Control", "Alt", "Shift", "Super"];

const LABELS = {
  windows: { Control: "Ctrl", Alt: "Alt", Shift: "Shift", Super: "Win" },
  linux: { Control: "Ctrl", Alt: "Alt", Shift: "Shift", Super: "Super" },
  mac: { Control: "⌃", Alt: "⌥", Shift: "⇧", Super: "⌘" },
};

export function labels_for(kind) {
  return { names: LABELS[kind], separator: kind === "mac" ? " " : " + " };
}

export const MODIFIER_CODES = [
  "AltLeft",
  "AltRight",
  "ShiftLeft",
  "ShiftRight",
  "ControlLeft",
  "ControlRight",
  "MetaLeft",
  "MetaRight",
  // WebKitGTK's names for the Super keys, which it reports without metaKey.
  "OSLeft",
  "OSRight",
];

// The modifier each physical key is.
const MODIFIER_OF_CODE = {
  AltLeft: "Alt",
  AltRight: "Alt",
  ShiftLeft: "Shift",
  ShiftRight: "Shift",
  ControlLeft: "Control",
  ControlRight: "Control",
  MetaLeft: "Super",
  MetaRight: "Super",
  OSLeft: "Super",
  OSRight: "Super",
};

// The modifiers held, from the event's flags and the modifier keys known to be
// down (`down`, a set of codes): a webview may leave metaKey false for Super,
// and may still report a modifier's own flag on its release (`released`).
function held_modifiers(event, down = new Set(), released = null) {
  const flags = { Control: event.ctrlKey, Alt: event.altKey, Shift: event.shiftKey, Super: event.metaKey };
  if (released && Object.hasOwn(MODIFIER_OF_CODE, released)) flags[MODIFIER_OF_CODE[released]] = false;
  for (const code of down) flags[MODIFIER_OF_CODE[code]] = true;
  return MODIFIER_ORDER.filter((m) => flags[m]);
}

const NAMED_KEYS = {
  Space: "Space",
  Enter: "Enter",
  NumpadEnter: "Enter",
  Tab: "Tab",
  Escape: "Escape",
  Backquote: "`",
  Minus: "-",
  Equal: "=",
  BracketLeft: "[",
  BracketRight: "]",
  Semicolon: ";",
  Quote: "'",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Backslash: "\\",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  Insert: "Insert",
  Delete: "Delete",
  Backspace: "Backspace",
  NumpadAdd: "NumpadAdd",
  NumpadSubtract: "NumpadSubtract",
  NumpadMultiply: "NumpadMultiply",
  NumpadDivide: "NumpadDivide",
  NumpadDecimal: "NumpadDecimal",
};

const FUNCTION_KEY = /^F\d{1,2}$/;

// The accelerator's name for a physical key, or null.
export function key_name_for_code(code) {
  if (typeof code !== "string") return null;
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit\d$/.test(code)) return code.slice(5);
  if (FUNCTION_KEY.test(code) || /^Numpad\d$/.test(code)) return code;
  return Object.hasOwn(NAMED_KEYS, code) ? NAMED_KEYS[code] : null;
}

// event: {code, ctrlKey, altKey, shiftKey, metaKey}; down: the codes of the
// modifier keys held, this one included. Answers {kind} with kind "modifier"
// (and display), "needs-mod", "unsupported" or "combo" (and accelerator and
// display).
export function classify_key_press(event, kind = platform, down = new Set()) {
  const { names, separator } = labels_for(kind);
  const held = held_modifiers(event, down);
  const held_labels = held.map((m) => names[m]);
  if (MODIFIER_CODES.includes(event.code)) {
    return { kind: "modifier", display: `${held_labels.join(separator)} …` };
  }
  const name = key_name_for_code(event.code);
  const function_key = typeof event.code === "string" && FUNCTION_KEY.test(event.code);
  if (held.length === 0 && !function_key) return { kind: name === null ? "unsupported" : "needs-mod" };
  if (name === null) return { kind: "unsupported" };
  return {
    kind: "combo",
    accelerator: [...held, name].join("+"),
    display: [...held_labels, name].join(separator),
  };
}

// A stored accelerator as the key cap shows it.
export function display_hotkey(accelerator, kind = platform) {
  const { names, separator } = labels_for(kind);
  return accelerator
    .split("+")
    .map((part) => (Object.hasOwn(names, part) ? names[part] : part))
    .join(separator);
}

const $ = (id) => document.getElementById(id);

// A key name inside a text: key signs, Latin letters and digits, joined by "/"
// or "+" ("⌃⇧Space", "Ctrl/⌥", "Esc").
const KEY_NAME = /[⌃⌥⇧⌘A-Za-z0-9]+(?:[/+][⌃⌥⇧⌘A-Za-z0-9]+)*/g;

function isolate(text, dir) {
  const bdi = document.createElement("bdi");
  if (dir) bdi.dir = dir;
  bdi.textContent = text;
  return bdi;
}

let status_writes = 0;  // a clear is meant for the line as it was when it was set

// Writes the status line. Pieces are texts of the current language, or
// {foreign: text} for a text from elsewhere (an error of the core), which keeps
// a direction of its own. The line runs in the direction of the language it is
// written in; in a right-to-left line each key name stays left to right, as
// typed, instead of being pulled apart by the Arabic around it.
function write_status(status, ...pieces) {
  status_writes += 1;
  const rtl = language() === "ar";
  status.dir = rtl ? "rtl" : "ltr";
  const nodes = [];
  for (const piece of pieces) {
    if (typeof piece !== "string") {
      nodes.push(isolate(piece.foreign, null));
      continue;
    }
    if (!rtl) {
      nodes.push(piece);
      continue;
    }
    let from = 0;
    for (const match of piece.matchAll(KEY_NAME)) {
      if (match.index > from) nodes.push(piece.slice(from, match.index));
      nodes.push(isolate(match[0], "ltr"));
      from = match.index + match[0].length;
    }
    if (from < piece.length) nodes.push(piece.slice(from));
  }
  status.replaceChildren(...nodes);
}

export async function refresh_hotkey_display() {
  const record = await load();
  if (!is_record(record) || typeof record.hotkey !== "string") return;
  $("hotkey").textContent = display_hotkey(record.hotkey);
  let problem;
  try {
    problem = await invoke_command("hotkey_status");
  } catch {
    return;
  }
  if (typeof problem === "string" && problem !== "") write_status($("hotkeyStatus"), translate("hk.regFail"));
}

function refresh_quietly() {
  refresh_hotkey_display().catch(() => {});
}

export const IDLE_MS = 20000;
export const ANSWER_CLEAR_MS = 4000;
export const END_CLEAR_MS = 3000;
export const HINT_MS = 2200;

// The first n characters, never half of a surrogate pair.
function first_chars(text, n) {
  return Array.from(text).slice(0, n).join("");
}

export function setup_hotkey_capture() {
  const cap = $("hotkey");
  const status = $("hotkeyStatus");
  let capturing = false;
  const down = new Set();  // the modifier keys held during the capture
  let idle_timer = null;
  let hint_timer = null;

  function restart_idle() {
    clearTimeout(idle_timer);
    idle_timer = setTimeout(() => end_with(translate("hk.cancelled")), IDLE_MS);
  }

  function stop() {
    capturing = false;
    down.clear();
    window.removeEventListener("keydown", on_key_down, true);
    window.removeEventListener("keyup", on_key_up, true);
    window.removeEventListener("blur", on_blur);
    window.removeEventListener("pointerdown", on_elsewhere, true);
    window.removeEventListener("focusin", on_elsewhere, true);
    clearTimeout(idle_timer);
    clearTimeout(hint_timer);
    idle_timer = hint_timer = null;
    cap.classList.remove("rec");
    status.classList.remove("err");
  }

  function clear_later(ms) {
    const writes = status_writes;
    setTimeout(() => {
      if (capturing || status_writes !== writes) return;
      status.textContent = "";
      status.classList.remove("err");
    }, ms);
  }

  function end_with(text) {
    stop();
    write_status(status, text);
    clear_later(END_CLEAR_MS);
    refresh_quietly();
  }

  function refuse(key) {
    restart_idle();
    cap.textContent = translate("hk.press");
    // Taken off and put back, so that the nudge plays for every refusal.
    status.classList.remove("err");
    void status.offsetWidth;
    status.classList.add("err");
    write_status(status, translate(key));
    clearTimeout(hint_timer);
    hint_timer = setTimeout(() => {
      if (!capturing) return;
      status.classList.remove("err");
      write_status(status, translate("hk.recHint"));
    }, HINT_MS);
  }

  async function send(press) {
    stop();
    try {
      await invoke_command("set_hotkey", { hotkey: press.accelerator });
      cap.textContent = press.display;
      write_status(status, translate("hk.updated"));
    } catch (error) {
      status.classList.add("err");
      write_status(status, "✗ ", { foreign: first_chars(error_text(error), 60) }, ` — ${translate("hk.keepOld")}`);
      refresh_quietly();
    }
    clear_later(ANSWER_CLEAR_MS);
  }

  function on_key_down(event) {
    event.preventDefault();
    event.stopPropagation();
    if (event.key === "Escape") {
      end_with("");
      return;
    }
    restart_idle();
    if (MODIFIER_CODES.includes(event.code)) down.add(event.code);
    const press = classify_key_press(event, platform, down);
    if (press.kind === "modifier") cap.textContent = press.display;
    else if (press.kind === "needs-mod") refuse("hk.needsMod");
    else if (press.kind === "unsupported") refuse("hk.unsupported");
    else send(press);
  }

  function on_key_up(event) {
    if (!MODIFIER_CODES.includes(event.code)) return;
    down.delete(event.code);
    if (held_modifiers(event, down, event.code).length > 0) return;
    const press = translate("hk.press");
    if (cap.textContent !== press) cap.textContent = press;
  }

  function on_blur() {
    end_with(translate("hk.cancelled"));
  }

  // The user has turned to something else (a field, a button): the keys that
  // follow are meant for it, not for a global hotkey.
  function on_elsewhere(event) {
    if (event.target instanceof Node && cap.contains(event.target)) return;
    end_with("");
  }

  cap.addEventListener("click", () => {
    if (capturing) return;
    capturing = true;
    cap.classList.add("rec");
    cap.textContent = translate("hk.press");
    status.classList.remove("err");
    write_status(status, translate("hk.recHint"));
    restart_idle();
    window.addEventListener("keydown", on_key_down, true);
    window.addEventListener("keyup", on_key_up, true);
    window.addEventListener("blur", on_blur);
    window.addEventListener("pointerdown", on_elsewhere, true);
    window.addEventListener("focusin", on_elsewhere, true);
  });
}

export async function setup_hotkey_switches() {
  const record = await load();
  if (!is_record(record)) return;

  const seg = $("tapmod-seg");
  const buttons = [...seg.querySelectorAll("button")];
  const mark = (value) => {
    for (const b of buttons) b.classList.toggle("active", b.getAttribute("data-tapmod") === value);
  };
  // The control exists on a Mac only; its state is kept everywhere all the same.
  mark(typeof record.tap_modifier === "string" ? record.tap_modifier : "option");
  for (const button of buttons) {
    button.addEventListener("click", () => {
      const value = button.getAttribute("data-tapmod") || "option";
      change_setting("tap_modifier", value).then(() => mark(value), () => {});
    });
  }

  const sounds = $("sounds-check");
  sounds.checked = record.sounds !== false;
  sounds.addEventListener("change", () => {
    change_setting("sounds", sounds.checked).catch(() => {});
  });

  const mic = $("micbtn-check");
  mic.checked = record.mic_button !== false;
  mic.addEventListener("change", () => {
    invoke_command("set_mic_button", { on: mic.checked }).catch(() => {});
  });
}
