// A loopback stand-in for the hosted backend's dictionary and support endpoints,
// reached by the settings page straight from the browser: it answers the CORS
// preflight for the page's origin only, checks the bearer token when a test has
// set one, keeps a dictionary of at most 50 terms, and can be told to misbehave
// (a status, a body that is no JSON, a slow answer, a dropped connection).
import { createServer } from "node:http";

export const CAPACITY = 50;

export async function start_backend_peer({ origin = null, token = null } = {}) {
  const state = {
    origin,
    token,
    terms: [],
    next_id: 1,
    messages: [],
    requests: [],
    scripted: [],
  };

  function cors(req, res) {
    const from = req.headers.origin;
    if (state.origin !== null && from === state.origin) {
      res.setHeader("Access-Control-Allow-Origin", from);
      res.setHeader("Vary", "Origin");
    }
  }

  function send(res, status, body, type = "application/json") {
    const text = typeof body === "string" ? body : JSON.stringify(body);
    res.writeHead(status, { "Content-Type": type, "Content-Length": Buffer.byteLength(text) });
    res.end(text);
  }

  function vocab(action) {
    const list = () => state.terms.map(({ id, term }) => ({ id, term }));
    switch (action?.action) {
      case "list":
        return [200, { terms: list() }];
      case "add": {
        const term = typeof action.term === "string" ? action.term : "";
        if (term === "") return [400, { error: "term required" }];
        if (state.terms.some((t) => t.term.toLowerCase() === term.toLowerCase())) {
          return [200, { result: "duplicate", terms: list() }];
        }
        if (state.terms.length >= CAPACITY) return [200, { result: "limit_reached", terms: list() }];
        state.terms.push({ id: `t${state.next_id++}`, term });
        return [200, { result: "added", terms: list() }];
      }
      case "remove":
        state.terms = state.terms.filter((t) => t.id !== action.id);
        return [200, { terms: list() }];
      default:
        return [400, { error: "unknown action" }];
    }
  }

  async function answer(req, res, body) {
    const path = new URL(req.url, "http://peer").pathname;
    const authorization = req.headers.authorization ?? null;
    let parsed = null;
    try {
      parsed = JSON.parse(body);
    } catch {
      // Recorded as it came.
    }
    state.requests.push({ path, authorization, content_type: req.headers["content-type"] ?? null, body: parsed, raw: body });

    const script_at = state.scripted.findIndex((s) => s.path === path);
    if (script_at >= 0) {
      const [script] = state.scripted.splice(script_at, 1);
      if (script.delay_ms) await new Promise((r) => setTimeout(r, script.delay_ms));
      if (script.drop) {
        req.socket.destroy();
        return;
      }
      if (script.status !== undefined) {
        send(res, script.status, script.body ?? "", script.type);
        return;
      }
    }

    if (state.token !== null && authorization !== `Bearer ${state.token}`) {
      send(res, 401, { error: "unauthorized" });
      return;
    }
    if (path === "/functions/v1/vocab") {
      const [status, reply] = vocab(parsed);
      send(res, status, reply);
    } else if (path === "/functions/v1/support") {
      if (typeof parsed?.message !== "string" || parsed.message === "") {
        send(res, 400, { error: "message required" });
        return;
      }
      state.messages.push(parsed.message);
      send(res, 200, { ok: true });
    } else {
      send(res, 404, { error: "not found" });
    }
  }

  const server = createServer((req, res) => {
    cors(req, res);
    if (req.method === "OPTIONS") {
      if (res.hasHeader("Access-Control-Allow-Origin")) {
        res.setHeader("Access-Control-Allow-Methods", "POST");
        res.setHeader("Access-Control-Allow-Headers", "authorization, content-type");
        res.setHeader("Access-Control-Max-Age", "0");
      }
      res.writeHead(204);
      res.end();
      return;
    }
    if (req.method !== "POST") {
      send(res, 405, { error: "method" });
      return;
    }
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      answer(req, res, Buffer.concat(chunks).toString("utf8")).catch(() => res.destroy());
    });
  });
  // Small answers go out at once rather than waiting on Nagle.
  server.on("connection", (socket) => socket.setNoDelay(true));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    port,
    state,
    get requests() {
      return state.requests;
    },
    get messages() {
      return state.messages;
    },
    set_origin(value) {
      state.origin = value;
    },
    set_token(value) {
      state.token = value;
    },
    // Fills the dictionary: a list of texts.
    set_terms(texts) {
      state.terms = texts.map((term) => ({ id: `t${state.next_id++}`, term }));
    },
    terms() {
      return state.terms.map((t) => t.term);
    },
    // The next request to path gets this instead: {status, body, type} and/or
    // {delay_ms}, or {drop: true} to close the connection without an answer.
    script(path, reply) {
      state.scripted.push({ path, ...reply });
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
