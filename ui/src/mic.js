// The floating microphone button: a click toggles the dictation, a drag moves
// the window, and the disc mirrors the state carried by "tavrine://hud".
// Every call is sent and forgotten; a failure changes nothing here.
import { invoke_command } from "./shell/core.js";
import { current_window, listen_event } from "./shell/window.js";

const COLLAPSE_MS = 1500;
const SAVE_MS = 400;
// Travel (both axes summed, CSS pixels) beyond which a press becomes a drag.
export const DRAG_TRAVEL = 6;

const btn = document.getElementById("btn");
const own_window = current_window();

let collapse_timer = null;
let origin = null;
let dragging = false;
let save_timer = null;

// Expansion follows mouse activity alone: a transparent window that never takes
// focus does not reliably hear the pointer leave.
function on_activity() {
  btn.classList.add("expanded");
  clearTimeout(collapse_timer);
  collapse_timer = setTimeout(() => {
    collapse_timer = null;
    btn.classList.remove("expanded");
  }, COLLAPSE_MS);
}

function on_press(e) {
  if (e.button !== 0) return;
  origin = { x: e.screenX, y: e.screenY };
  dragging = false;
}

function on_drag(e) {
  if (!origin || dragging) return;
  const travel = Math.abs(e.screenX - origin.x) + Math.abs(e.screenY - origin.y);
  if (travel > DRAG_TRAVEL) {
    dragging = true;
    own_window.start_dragging().catch(() => {});
  }
}

function on_release() {
  if (!origin) return;
  const was_drag = dragging;
  origin = null;
  dragging = false;
  if (!was_drag) invoke_command("ui_toggle_ptt").catch(() => {});
}

// Only the last position of a burst is stored, once the window has come to rest.
function on_moved(pos) {
  if (pos === null || typeof pos !== "object") return;
  clearTimeout(save_timer);
  save_timer = setTimeout(() => {
    save_timer = null;
    invoke_command("save_mic_pos", { x: pos.x, y: pos.y }).catch(() => {});
  }, SAVE_MS);
}

function on_hud(payload) {
  const state = payload !== null && typeof payload === "object" ? payload.state : undefined;
  btn.classList.toggle("listening", state === "listening");
  btn.classList.toggle("processing", state === "processing");
}

listen_event("tavrine://hud", (event) => on_hud(event.payload)).catch(() => {});
window.addEventListener("mousemove", on_activity);
window.addEventListener("mousedown", on_activity);
window.addEventListener("mousedown", on_press);
window.addEventListener("mousemove", on_drag);
window.addEventListener("mouseup", on_release);
own_window.on_window_moved(on_moved).catch(() => {});
