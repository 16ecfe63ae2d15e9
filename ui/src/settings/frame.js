// What the settings page's cards share: the language and its texts, the platform,
// busy buttons.
import { TEXTS } from "./texts.js";

const LANG_KEY = "tavrine_lang";

function stored_language() {
  try {
    return window.localStorage.getItem(LANG_KEY) === "ar" ? "ar" : "en";
  } catch {
    // Storage refused (private mode, quota): the page speaks English.
    return "en";
  }
}

let current_language = stored_language();
const language_callbacks = [];

export function language() {
  return current_language;
}

// windows, linux or mac, from the webview's user agent. Only a Mac has the
// accessibility permission and the tap key; Linux otherwise behaves as Windows.
export function platform_of(user_agent) {
  const ua = String(user_agent ?? "");
  if (ua.includes("Windows")) return "windows";
  if (/Linux|X11|CrOS/.test(ua)) return "linux";
  return "mac";
}

export const platform = platform_of(navigator.userAgent);
export const is_windows = platform === "windows";
export const is_mac = platform === "mac";

export function translate(key, params = {}) {
  const own = TEXTS[current_language];
  let text = Object.hasOwn(own, key) ? own[key] : Object.hasOwn(TEXTS.en, key) ? TEXTS.en[key] : key;
  for (const [name, value] of Object.entries(params ?? {})) {
    // A function, so that "$&" and the like in a value stay as they are.
    text = text.replace(`{${name}}`, () => String(value));
  }
  return text;
}

export function on_language_change(callback) {
  language_callbacks.push(callback);
}

export function set_busy(id, busy) {
  const button = document.getElementById(id);
  if (!button) return;
  button.classList.toggle("loading", busy);
  button.disabled = busy;
}

export function apply_language() {
  const root = document.documentElement;
  root.lang = current_language;
  root.dir = current_language === "ar" ? "rtl" : "ltr";
  document.body.classList.toggle("lang-ar", current_language === "ar");
  for (const element of document.querySelectorAll("[data-i18n]")) {
    element.textContent = translate(element.getAttribute("data-i18n"));
  }
  for (const button of document.querySelectorAll("#lang-seg [data-lang]")) {
    button.classList.toggle("active", button.getAttribute("data-lang") === current_language);
  }
}

// Starts fn and keeps whatever it throws or rejects with to itself.
export function run_alone(fn) {
  try {
    Promise.resolve(fn()).catch(() => {});
  } catch {
    // A set-up that throws at once leaves the rest of the page working.
  }
}

export function setup_language_switch() {
  for (const button of document.querySelectorAll("#lang-seg button")) {
    button.addEventListener("click", () => {
      const chosen = button.getAttribute("data-lang") || "en";
      if (chosen === current_language) return;
      current_language = chosen;
      try {
        window.localStorage.setItem(LANG_KEY, chosen);
      } catch {
        // Not kept for the next start, but the switch still happens now.
      }
      apply_language();
      for (const callback of language_callbacks) run_alone(callback);
    });
  }
  apply_language();
}

// Elements of a Mac only stay hidden for the page's life elsewhere.
export function hide_mac_only() {
  if (is_mac) return;
  for (const element of document.querySelectorAll("[data-mac-only]")) element.style.display = "none";
}

// A rejection as text: the standard conversion, except that an object the shell
// never sends as an error would read "[object Object]".
export function error_text(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object") {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

export function is_record(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}
