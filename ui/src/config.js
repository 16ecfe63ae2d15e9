// The pages' only way to the settings record. Failures reach the caller.
import { invoke_command } from "./shell/core.js";

export function load() {
  return invoke_command("load_config");
}

export function save(record) {
  return invoke_command("save_config", { config: record });
}
