// The process. Ships as the module "index".
import { invoke_command } from "./core.js";

// The process ends and starts again, so the answer never comes.
export function restart_app() {
  return invoke_command("plugin:process|restart");
}
