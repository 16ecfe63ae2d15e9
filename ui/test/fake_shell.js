// A scripted stand-in for the native shell on the other side of the bridge.
//
// Every call is recorded. Replies come on a later microtask; a held command's calls
// wait until the test answers them, oldest first. Events reach the page the way the
// shell delivers them: through internals.run_callback.

export const DEFAULT_CONFIG = {
  engine_url: "https://engine.example",
  hotkey: "F9",
  device_id: "",
  sounds: true,
  hotkey_mode: "hold",
  tap_modifier: "option",
  beta_updates: false,
  last_run_version: "",
  auto_update: true,
  streaming: true,
  mic_button: true,
  mic_button_pos: null,
};

export function install_fake_shell({ label = "main" } = {}) {
  const internals = (window.__TAVRINE_INTERNALS__ = { label });
  const calls = [];
  const scripted = new Map();
  const held = new Set();
  const pending = [];
  const listeners = new Map();
  let next_event_id = 41;

  function default_reply(cmd, args) {
    switch (cmd) {
      case "plugin:event|listen": {
        const id = next_event_id++;
        listeners.set(id, { event: args.event, target: args.target, handler: args.handler });
        return { ok: id };
      }
      case "plugin:event|unlisten":
        listeners.delete(args.eventId);
        return { ok: null };
      case "load_config":
        return { ok: { ...DEFAULT_CONFIG } };
      case "request_mic_permission":
        return { ok: true };
      default:
        return { ok: null };
    }
  }

  function reply_for(cmd, args) {
    const script = scripted.get(cmd);
    return script ? script(args) : default_reply(cmd, args);
  }

  const bridge = {
    postMessage(text) {
      const { cmd, args } = JSON.parse(text);
      calls.push({ cmd, args });
      if (held.has(cmd)) {
        return new Promise((resolve) => pending.push({ cmd, args, resolve }));
      }
      return Promise.resolve(JSON.stringify(reply_for(cmd, args)));
    },
  };
  window.webkit = { messageHandlers: { tavrine: bridge } };

  return {
    internals,
    calls,
    listeners,
    // script(args) gives the reply object, {ok: value} or {err: value}.
    on(cmd, script) {
      scripted.set(cmd, script);
    },
    hold(cmd) {
      held.add(cmd);
    },
    unhold(cmd) {
      held.delete(cmd);
    },
    // Answers the oldest waiting call of cmd; without a reply, as it would unheld.
    answer(cmd, reply) {
      const index = pending.findIndex((p) => p.cmd === cmd);
      if (index < 0) throw new Error(`no waiting call of ${cmd}`);
      const [call] = pending.splice(index, 1);
      call.resolve(JSON.stringify(reply ?? reply_for(cmd, call.args)));
    },
    waiting(cmd) {
      return pending.filter((p) => p.cmd === cmd).length;
    },
    // Delivers one emission to every listener of event, as the shell would.
    deliver(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event === event) internals.run_callback(l.handler, { event, id, payload });
      }
    },
  };
}

// Lets every reply and continuation that is already due run.
export function settle() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
