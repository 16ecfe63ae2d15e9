// The page's own window seen as a webview window: the window's operations plus focus.
import { own_label } from "./core.js";
import { listen_event, window_handle } from "./window.js";

export function current_webview_window() {
  const label = own_label();
  const target = { kind: "WebviewWindow", label };
  return {
    ...window_handle(label),
    // The handler gets true when the window gains the keyboard focus, false when it
    // loses it. Resolves with the function that stops both subscriptions.
    async on_focus_changed(handler) {
      const stop_focus = await listen_event("tavrine://window-focus", () => handler(true), target);
      let stop_blur;
      try {
        stop_blur = await listen_event("tavrine://window-blur", () => handler(false), target);
      } catch (error) {
        // Leave no half subscription behind.
        stop_focus().catch(() => {});
        throw error;
      }
      return () => Promise.all([stop_focus(), stop_blur()]).then(() => undefined);
    },
  };
}
