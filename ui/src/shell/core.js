// The command bridge to the native shell.
//
// The shell sets window.__TAVRINE_INTERNALS__ = { label } before any page script
// runs. A call goes out as one JSON text through the "tavrine" script-message
// handler and comes back as {"ok": value} or {"err": value}. Event deliveries come
// the other way: the shell evaluates internals.run_callback(id, data).

const internals = (window.__TAVRINE_INTERNALS__ ??= {});
const callbacks = new Map();
let next_callback_id = 1;

// Registers fn and answers the id the shell will deliver to; a once callback is
// forgotten after its first delivery.
export function transform_callback(fn, once = false) {
  const id = next_callback_id++;
  callbacks.set(id, { fn, once });
  return id;
}

export function unregister_callback(id) {
  callbacks.delete(id);
}

function run_callback(id, data) {
  const entry = callbacks.get(id);
  // A delivery can still be under way when its listener has gone away.
  if (!entry) return;
  if (entry.once) callbacks.delete(id);
  entry.fn(data);
}

internals.run_callback = run_callback;

// The label of the window this page runs in, as the shell gave it.
export function own_label() {
  return internals.label;
}

function as_text(error) {
  return typeof error === "string" ? error : String(error?.message ?? error);
}

export async function invoke_command(cmd, args = {}) {
  const bridge = window.webkit?.messageHandlers?.tavrine;
  if (!bridge) {
    throw `no native shell: the page runs outside Tavrine, so "${cmd}" cannot be called`;
  }
  let reply;
  try {
    reply = await bridge.postMessage(JSON.stringify({ cmd, args }));
  } catch (error) {
    throw as_text(error);
  }
  let answer;
  try {
    answer = JSON.parse(reply);
  } catch {
    answer = null;
  }
  if (answer !== null && typeof answer === "object") {
    if (Object.hasOwn(answer, "err")) throw answer.err;
    if (Object.hasOwn(answer, "ok")) return answer.ok;
  }
  throw `malformed reply from the native shell to "${cmd}"`;
}
