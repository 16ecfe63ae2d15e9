// The probe pages' bridge: calls and event listening over the shell's protocol.
const internals = (window.__TAVRINE_INTERNALS__ ??= {});
const callbacks = new Map();
let next_id = 1;
internals.run_callback = (id, data) => callbacks.get(id)?.(data);

export const label = () => internals.label;

export async function invoke(cmd, args = {}) {
  const reply = JSON.parse(
    await window.webkit.messageHandlers.tavrine.postMessage(JSON.stringify({ cmd, args })),
  );
  if ("err" in reply) throw reply.err;
  return reply.ok;
}

export async function listen(event, handler, target = { kind: "Any" }) {
  const id = next_id++;
  callbacks.set(id, handler);
  const eventId = await invoke("plugin:event|listen", { event, target, handler: id });
  return () => {
    callbacks.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId });
  };
}
