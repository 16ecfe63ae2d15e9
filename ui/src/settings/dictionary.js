// The Personal Dictionary card: the terms live in the hosted backend; the page
// lists, adds and removes them and draws what the backend answers.
import { is_record, translate } from "./frame.js";
import { is_success, post_json } from "./backend.js";

const $ = (id) => document.getElementById(id);

// Answers the backend's answer object, or null for no answer: no user, a
// network failure, a status outside 2xx, or a body that is no JSON object with
// a list of terms.
export async function vocab_request(action) {
  let response;
  try {
    response = await post_json("/functions/v1/vocab", action);
    if (response === null || !is_success(response)) return null;
    const answer = JSON.parse(await response.text());
    return is_record(answer) && Array.isArray(answer.terms) ? answer : null;
  } catch {
    return null;
  }
}

export function render_vocab_list(terms) {
  const list = $("vocab-list");
  list.replaceChildren();
  for (const entry of terms) {
    if (!is_record(entry) || typeof entry.term !== "string") continue;
    const chip = document.createElement("span");
    chip.className = "vocab-chip";
    const text = document.createElement("span");
    text.textContent = entry.term;
    const remove = document.createElement("button");
    remove.textContent = "✕";
    remove.title = translate("dict.remove");
    remove.addEventListener("click", async () => {
      const answer = await vocab_request({ action: "remove", id: entry.id });
      if (answer) render_vocab_list(answer.terms);
    });
    chip.append(text, remove);
    list.append(chip);
  }
}

export async function add_vocab_term() {
  const input = $("vocab-input");
  const button = $("vocab-add-btn");
  const status = $("vocab-status");
  const term = input.value.trim();
  if (term === "") return;
  button.disabled = true;
  const answer = await vocab_request({ action: "add", term });
  button.disabled = false;
  if (!answer) {
    status.textContent = translate("dict.saveFail");
    return;
  }
  if (answer.result === "limit_reached") status.textContent = translate("dict.full");
  else if (answer.result === "duplicate") status.textContent = translate("dict.dup");
  else status.textContent = "";
  // A term typed while the answer was on its way is kept.
  if (input.value.trim() === term) input.value = "";
  render_vocab_list(answer.terms);
}

export async function setup_dictionary_card() {
  $("vocab-input").addEventListener("keydown", (event) => {
    if (event.key === "Enter") add_vocab_term();
  });
  $("vocab-add-btn").addEventListener("click", () => add_vocab_term());
  const answer = await vocab_request({ action: "list" });
  if (answer) render_vocab_list(answer.terms);
}
