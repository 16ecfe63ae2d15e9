// The HUD page. Its one subscription, made once when the script runs; the pill that
// renders each state comes with the page itself.
import { listen_event } from "./shell/window.js";

listen_event("tavrine://hud", () => {}).catch(() => {});
