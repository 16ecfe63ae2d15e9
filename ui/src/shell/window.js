// Events, and the page's own window.
import { invoke_command, own_label, transform_callback, unregister_callback } from "./core.js";
import { image_arg } from "./image.js";

const ANY = { kind: "Any" };

// Resolves with the function that stops listening. The handler gets
// {event, id, payload} for each emission, whoever sent it.
export async function listen_event(event, handler, target = ANY) {
  const handler_id = transform_callback(handler);
  let event_id;
  try {
    event_id = await invoke_command("plugin:event|listen", { event, target, handler: handler_id });
  } catch (error) {
    unregister_callback(handler_id);
    throw error;
  }
  let stopped = null;
  return () => {
    if (!stopped) {
      unregister_callback(handler_id);
      stopped = invoke_command("plugin:event|unlisten", { event, eventId: event_id });
    }
    return stopped;
  };
}

export function emit_event(event, payload) {
  return invoke_command("plugin:event|emit", { event, payload });
}

export function window_handle(label) {
  return {
    label,
    // While on, mouse input passes through the window.
    set_ignore_cursor_events: (on) =>
      invoke_command("plugin:window|set_ignore_cursor_events", { label, value: on }),
    // Call from a mouse-down: the system moves the window until the button is let go.
    start_dragging: () => invoke_command("plugin:window|start_dragging", { label }),
    set_icon: (icon) => invoke_command("plugin:window|set_icon", { label, value: image_arg(icon) }),
    // The handler gets each new top-left position, {x, y} in physical pixels.
    on_window_moved: (handler) =>
      listen_event("tavrine://window-moved", (e) => handler(e.payload), { kind: "Window", label }),
  };
}

export function current_window() {
  return window_handle(own_label());
}
