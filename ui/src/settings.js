// The settings page: the frame's start-up, its refresh triggers and the cards.
import {
  hide_mac_only,
  on_language_change,
  run_alone,
  setup_language_switch,
} from "./settings/frame.js";
import { check_permissions, fixAx, fixMic } from "./settings/permissions.js";
import {
  refresh_hotkey_display,
  setup_hotkey_capture,
  setup_hotkey_switches,
} from "./settings/hotkey.js";
import { setup_dictionary_card } from "./settings/dictionary.js";
import { setup_updates_card } from "./settings/updates.js";
import { sendSupportMsg, setup_support_toggle } from "./settings/support.js";

// The buttons' click attributes call these.
Object.assign(window, { fixMic, fixAx, sendSupportMsg });

const REFRESH_MS = 15000;

function refresh() {
  refresh_hotkey_display().catch(() => {});
}

async function subscribe_focus() {
  try {
    const { current_webview_window } = await import("./shell/webviewWindow.js");
    await current_webview_window().on_focus_changed((focused) => {
      if (focused === true) refresh();
    });
  } catch {
    window.addEventListener("focus", refresh);
  }
}

async function start_settings_page() {
  hide_mac_only();
  setup_language_switch();
  on_language_change(() => {
    refresh();
    check_permissions().catch(() => {});
  });
  run_alone(setup_hotkey_capture);
  run_alone(setup_hotkey_switches);
  run_alone(setup_dictionary_card);
  run_alone(setup_updates_card);
  run_alone(setup_support_toggle);
  await refresh_hotkey_display().catch(() => {});
  await check_permissions().catch(() => {});
}

subscribe_focus();
setInterval(() => {
  if (document.visibilityState === "visible") refresh();
}, REFRESH_MS);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") refresh();
});
start_settings_page();
