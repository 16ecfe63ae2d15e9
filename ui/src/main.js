// The hidden main page: a microphone probe at boot, and a push-to-talk handler for
// "tavrine://ptt" that drives a dictation through the recording commands.
import { invoke_command } from "./shell/core.js";
import { emit_event, listen_event } from "./shell/window.js";
import { load } from "./config.js";

const MIC_ACCESS = "mic access needed — System Settings → Privacy → Microphone";

let settings = null;
let loaded = false;
let held = false;
let phase = "idle";
let cue = "hold";

// Log lines are sent and forgotten.
function log(msg) {
  invoke_command("log_debug", { msg }).catch(() => {});
}

async function boot() {
  settings = await load();
  loaded = true;
  invoke_command("request_mic_permission").then(
    (answer) => log("boot mic auth: " + String(answer)),
    () => {},
  );
}

async function on_press(press_cue) {
  cue = press_cue;
  held = true;
  settings = await load();
  const media = navigator.mediaDevices;
  log(`pressed state=${phase} mediaDevices=${typeof media} gUM=${typeof media?.getUserMedia}`);
  // Already recording, or the key came up while the settings were loading.
  if (phase !== "idle" || !held) return;
  phase = "recording";
  await emit_event("tavrine://hud", { state: "listening" });
  try {
    log("native_start_recording begin");
    await invoke_command("native_start_recording", { cue });
    log("native_start_recording resolved");
    if (!held || phase !== "recording") {
      // The release has already kicked off the finish; drop what the start captures.
      log("released during start — discarding");
      await invoke_command("native_stop_recording").catch(() => {});
      phase = "idle";
      await emit_event("tavrine://hud", { state: "hide" });
    }
  } catch (error) {
    log("native_start_recording REJECTED: " + String(error));
    phase = "idle";
    await emit_event("tavrine://hud", { state: "error", message: MIC_ACCESS });
  }
}

function on_release() {
  held = false;
  if (phase !== "recording") {
    phase = "idle";
    return;
  }
  phase = "idle";
  log("finish_utterance kickoff");
  invoke_command("finish_utterance").catch((error) =>
    log("finish_utterance rejected: " + String(error)),
  );
}

async function on_ptt(event) {
  // Until the boot load has answered, events are dropped rather than queued.
  if (!loaded) return;
  const payload = event.payload;
  if (payload === "pressed") await on_press("hold");
  else if (payload === "tap-pressed") await on_press("tap");
  else if (payload === "released") on_release();
}

// The boot step runs up to its settings load; the subscription follows at once.
boot().catch(() => {});
listen_event("tavrine://ptt", (event) => {
  on_ptt(event).catch(() => {});
}).catch(() => {});
