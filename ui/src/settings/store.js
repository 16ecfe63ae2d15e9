// Changing one setting: the whole record is loaded afresh, one member changed and
// the whole record saved, so whatever the core stored meanwhile is kept.
import { load, save } from "../config.js";
import { is_record } from "./frame.js";

// Rejects, and saves nothing, when the answer is no settings record: saving it
// back would write over the user's settings.
export async function change_setting(member, value) {
  const record = await load();
  if (!is_record(record)) throw "the settings could not be read";
  record[member] = value;
  await save(record);
}
