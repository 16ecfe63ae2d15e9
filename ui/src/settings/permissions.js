// The Permissions card: can the microphone be used, and (on a Mac) may the app
// paste; a Fix button opens the system's settings for each.
import { invoke_command } from "../shell/core.js";
import { is_mac, is_windows, translate } from "./frame.js";

const $ = (id) => document.getElementById(id);

// Which text says that the microphone cannot be used, on this system.
function mic_need_key() {
  if (is_windows) return "perm.micNeedWin";
  return is_mac ? "perm.micNeed" : "perm.micNeedLinux";
}

async function check_row(prefix, command, need_key) {
  let answer;
  try {
    answer = await invoke_command(command);
  } catch {
    answer = undefined;
  }
  // Only a boolean is an answer; anything else is as good as a failed check.
  const key = answer === true ? `perm.${prefix}Ok` : answer === false ? need_key : "perm.unknown";
  $(`${prefix}-dot`).className = answer === true ? "perm-dot ok" : "perm-dot err";
  const desc = $(`${prefix}-desc`);
  desc.textContent = translate(key);
  desc.setAttribute("data-i18n", key);
  $(`${prefix}-fix`).style.display = answer === true ? "none" : "";
}

export async function check_permissions() {
  await check_row("mic", "request_mic_permission", mic_need_key());
  if (is_mac) await check_row("ax", "ax_trusted", "perm.axNeed");
}

export function fixMic() {
  invoke_command("open_mic_settings").catch(() => {});
}

export function fixAx() {
  invoke_command("open_ax_settings").catch(() => {});
}
