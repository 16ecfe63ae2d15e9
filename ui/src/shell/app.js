// Application information.
import { invoke_command } from "./core.js";
import { Image } from "./image.js";

export function package_version() {
  return invoke_command("plugin:app|version");
}

export async function default_window_icon() {
  const rid = await invoke_command("plugin:app|default_window_icon");
  return rid === null ? null : new Image(rid);
}
