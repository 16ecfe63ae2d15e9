// Helpers of the test scripts, run in a page through the shell's test seam
// (the script is the body of an async function; its result is printed). The
// script's own listeners sit beside the page's, which keeps working.
const internals = window.__TAVRINE_INTERNALS__;
const own_handlers = new Map();
let next_handler = 1_000_000_000;
const page_callback = internals.run_callback;
internals.run_callback = (id, data) =>
  own_handlers.has(id) ? own_handlers.get(id)(data) : page_callback?.(id, data);

async function call(cmd, args = {}) {
  const text = await window.webkit.messageHandlers.tavrine.postMessage(JSON.stringify({ cmd, args }));
  const reply = JSON.parse(text);
  if ("err" in reply) throw reply.err;
  return reply.ok;
}

async function settle(cmd, args) {
  try {
    return { ok: await call(cmd, args) };
  } catch (err) {
    return { err };
  }
}

// Listens until stopped; resolves once the shell has the listener.
async function listen(event, handler, target = { kind: "Any" }) {
  const handler_id = next_handler++;
  own_handlers.set(handler_id, handler);
  const id = await call("plugin:event|listen", { event, target, handler: handler_id });
  return {
    id,
    stop: () => {
      own_handlers.delete(handler_id);
      return call("plugin:event|unlisten", { event, eventId: id });
    },
  };
}

// The first delivery that passes the test, within ms; listening has begun when
// this resolves, the delivery comes with `.next`.
async function next_event(event, target, test = () => true, ms = 10000) {
  let resolve;
  const arrived = new Promise((r) => (resolve = r));
  const l = await listen(event, (d) => test(d) && resolve(d), target);
  const next = Promise.race([
    arrived,
    new Promise((_, reject) => setTimeout(() => reject(`no ${event} within ${ms} ms`), ms)),
  ]).finally(() => l.stop());
  next.catch(() => {});
  return { next };
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const results = {};
