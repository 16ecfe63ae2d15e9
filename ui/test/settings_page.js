// Loads the settings page into the test document: its markup from settings.html,
// a fake shell behind the bridge, then its script as the webview would run it.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { vi } from "vitest";
import { install_fake_shell } from "./fake_shell.js";

const html = readFileSync(resolve(import.meta.dirname, "../settings.html"), "utf8");
const body = html.slice(html.indexOf("<body>") + 6, html.indexOf("</body>"));

export const UA = {
  windows: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko)",
  linux: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)",
  mac: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)",
};

export const CONFIG = {
  engine_url: "https://engine.example",
  hotkey: "Control+Alt+Space",
  device_id: "mic-7",
  sounds: true,
  hotkey_mode: "hold",
  tap_modifier: "shift",
  beta_updates: false,
  last_run_version: "0.1.38",
  auto_update: true,
  streaming: false,
  mic_button: true,
  mic_button_pos: [40, -12],
};

// Lets replies, continuations and module loads that are due run; real time, so
// that faked timers do not hold it up.
export async function settle(rounds = 4) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
}

// The document outlives each loaded page; what a page listened to on the window
// and the document goes away with it, as when a page is unloaded.
let page_listeners = [];
for (const target of [window, document]) {
  const add = target.addEventListener.bind(target);
  target.addEventListener = (type, fn, options) => {
    page_listeners.push([target, type, fn, options]);
    add(type, fn, options);
  };
}

// Its timers go too: the refresh interval of an earlier page would otherwise go
// on calling the shell of the page loaded after it.
let page_timers = [];
for (const [set, clear] of [["setInterval", "clearInterval"], ["setTimeout", "clearTimeout"]]) {
  const start = globalThis[set];
  globalThis[set] = (...args) => {
    const id = start(...args);
    const cancel = globalThis[clear];
    page_timers.push(() => cancel(id));
    return id;
  };
}

function unload_page() {
  for (const [target, type, fn, options] of page_listeners) target.removeEventListener(type, fn, options);
  page_listeners = [];
  for (const cancel of page_timers) cancel();
  page_timers = [];
}

export function set_user_agent(value) {
  Object.defineProperty(navigator, "userAgent", { value, configurable: true });
}

// One line per shell call, in call order.
export function trace(call) {
  const { cmd, args } = call;
  if (cmd === "plugin:event|listen") return `listen ${args.event}`;
  return Object.keys(args).length ? `${cmd} ${JSON.stringify(args)}` : cmd;
}

// options: platform ("linux" by default), stored (the stored language, or
// undefined), config (the record load_config answers), setup(shell) before the
// script runs.
export async function open_settings(options = {}) {
  const { platform = "linux", stored, config = CONFIG, setup } = options;
  unload_page();
  vi.resetModules();
  set_user_agent(UA[platform]);
  window.localStorage.clear();
  if (stored !== undefined) window.localStorage.setItem("tavrine_lang", stored);
  document.documentElement.setAttribute("lang", "ar");
  document.documentElement.setAttribute("dir", "rtl");
  document.body.className = "";
  document.body.innerHTML = body;
  const shell = install_fake_shell({ label: "settings" });
  let stored_config = structuredClone(config);
  shell.on("load_config", () => ({ ok: structuredClone(stored_config) }));
  shell.on("save_config", (args) => {
    stored_config = structuredClone(args.config);
    return { ok: null };
  });
  shell.on("plugin:app|version", () => ({ ok: "0.1.39" }));
  shell.stored = () => stored_config;
  shell.set_stored = (record) => {
    stored_config = structuredClone(record);
  };
  if (setup) setup(shell);
  await import("../src/settings.js");
  await settle();
  return shell;
}

export const $ = (id) => document.getElementById(id);

export function key(type, code, { key: value, ctrl = false, alt = false, shift = false, meta = false } = {}) {
  const event = new KeyboardEvent(type, {
    code,
    key: value ?? code,
    ctrlKey: ctrl,
    altKey: alt,
    shiftKey: shift,
    metaKey: meta,
    bubbles: true,
    cancelable: true,
  });
  document.body.dispatchEvent(event);
  return event;
}
