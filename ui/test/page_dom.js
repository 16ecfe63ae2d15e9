// Loads a page's body from its HTML file into the test document, so that the
// page script finds the very tree the page ships with.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

export function load_body(file) {
  const html = readFileSync(resolve(import.meta.dirname, "..", file), "utf8");
  const body = html.match(/<body>([\s\S]*)<\/body>/);
  if (!body) throw new Error(`${file} has no body`);
  document.body.innerHTML = body[1];
  return html;
}
