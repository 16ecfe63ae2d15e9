// The Updates card: the running version, one button that checks and installs,
// and the automatic and early update switches.
import { invoke_command } from "../shell/core.js";
import { load } from "../config.js";
import { error_text, is_record, translate } from "./frame.js";
import { change_setting } from "./store.js";

const $ = (id) => document.getElementById(id);

// The core's check fails this way when the manifest has nothing for this
// platform, which for the user means there is nothing newer.
export function is_latest_error(text) {
  return /fallback platform|no platforms|platform.*not.*found/i.test(String(text));
}

function show(key, params, suffix = "", failed = false) {
  const status = $("update-status");
  status.textContent = translate(key, params) + suffix;
  status.className = failed ? "micro err" : "micro";
}

// An UpdateInfo has at least a version text; anything else is no answer to act on.
function is_update_info(answer) {
  return is_record(answer) && typeof answer.version === "string";
}

let checking = false;

export async function check_and_install_update() {
  const button = $("btn-check-update");
  if (checking) return;
  checking = true;
  button.disabled = true;
  show("upd.checking");
  try {
    const info = await invoke_command("check_update");
    if (info === null) {
      show("upd.latest");
    } else if (!is_update_info(info)) {
      show("upd.fail", {}, "", true);
    } else {
      const tag = info.channel === "beta" ? ` (${translate("upd.betaTag")})` : "";
      show("upd.downloading", { v: info.version }, tag);
      await invoke_command("install_update");
      show("upd.restart");
      const { restart_app } = await import("../shell/process.js");
      await restart_app();
      return;
    }
  } catch (error) {
    if (is_latest_error(error_text(error))) show("upd.latest");
    else show("upd.fail", {}, "", true);
  } finally {
    // After a restart call that answers, the page stays busy: the process is going.
    checking = false;
  }
  button.disabled = false;
}

function wire_switch(id, member, checked_from) {
  return async () => {
    const box = $(id);
    try {
      const record = await load();
      if (is_record(record)) box.checked = checked_from(record[member]);
    } catch {
      // The switch keeps its markup state; a change still loads afresh.
    }
    box.addEventListener("change", () => {
      change_setting(member, box.checked).catch(() => {});
    });
  };
}

export async function setup_updates_card() {
  try {
    const { package_version } = await import("../shell/app.js");
    const version = await package_version();
    if (typeof version === "string") $("app-version").textContent = version;
  } catch {
    // Without a version the row keeps its dash; the rest of the card still works.
  }
  await wire_switch("autoupd-check", "auto_update", (v) => v !== false)();
  await wire_switch("beta-check", "beta_updates", (v) => v === true)();
  $("btn-check-update").addEventListener("click", check_and_install_update);
}
