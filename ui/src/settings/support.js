// The Help & Support card: opened and closed by the button below the cards,
// it sends one message to the hosted backend.
import { set_busy, translate } from "./frame.js";
import { is_success, post_json } from "./backend.js";

const $ = (id) => document.getElementById(id);

function show(key, classes) {
  const status = $("support-status");
  status.textContent = translate(key);
  status.className = classes;
}

export function setup_support_toggle() {
  $("btn-support").addEventListener("click", () => {
    const card = $("support-card");
    if (card.style.display !== "none") {
      card.style.display = "none";
      return;
    }
    card.style.display = "block";
    $("support-msg").value = "";
    const status = $("support-status");
    status.textContent = "";
    status.className = "micro";
    $("support-msg").placeholder = translate("support.placeholder");
    $("support-hint").textContent = translate("support.hint");
  });
}

export async function sendSupportMsg() {
  // One message at a time: the busy button is the guard.
  if ($("btn-support-send").disabled) return;
  const field = $("support-msg");
  const message = field.value.trim();
  if (message === "") {
    show("support.empty", "micro err");
    return;
  }
  set_busy("btn-support-send", true);
  show("support.sending", "micro");
  let response;
  try {
    response = await post_json("/functions/v1/support", { message });
  } catch {
    response = null;
  }
  set_busy("btn-support-send", false);
  if (response !== null && is_success(response)) {
    show("support.ok", "micro ok");
    // Whatever was typed while the message went out is kept.
    if (field.value.trim() === message) field.value = "";
  } else {
    show("support.fail", "micro err");
  }
}
