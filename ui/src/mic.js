// The floating microphone button. Its subscription to the dictation state, made once
// when the script runs; the disc that mirrors the state comes with the page itself.
import { listen_event } from "./shell/window.js";

listen_event("tavrine://hud", () => {}).catch(() => {});
