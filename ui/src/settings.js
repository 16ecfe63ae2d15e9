// The settings page. At start it reads the settings record and the hotkey's
// registration state; the cards that show them come with the page itself.
import { invoke_command } from "./shell/core.js";
import { load } from "./config.js";

Promise.all([load(), invoke_command("hotkey_status")]).catch(() => {});
