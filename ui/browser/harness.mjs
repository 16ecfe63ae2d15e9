// Browser harness for the pages: the built front end served on 127.0.0.1, a
// scripted stand-in for the native bridge injected before any page script, and
// Debian's Chromium driven headless through playwright-core.
//
//   const page = await open_page("hud", { script: { ui_toggle_ptt: { err: "x" } } });
//   await emit(page, "tavrine://hud", { state: "listening" });
//   await screenshot(page, "hud-listening.png");   // into shots_dir
//   pixel(shot_path("hud-listening.png"), 10, 30)  // → [r, g, b, a]
//
// Script table: command → reply. A reply is {ok: value} or {err: value}; an
// array of replies is used in order, its last one from then on; {hold: true}
// never answers; {gate: name} in a reply answers once the test opens that gate
// (window.__harness.open_gate(name)), so the state in between can be looked at
// however slow the machine. Commands without an entry
// get the shell's usual answers (event listen/unlisten/emit, load_config, the
// app version) or null.
//
// Environment: TAVRINE_UI_DIST (a built dist to serve; otherwise vite builds one
// into a temporary folder once per process), TAVRINE_CHROMIUM (default
// /usr/bin/chromium), TAVRINE_UI_SHOTS (default ui/browser/out).
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { inflateSync } from "node:zlib";
import { chromium } from "playwright-core";

import { DEFAULT_CONFIG } from "../test/fake_shell.js";

const ui_root = resolve(import.meta.dirname, "..");
export const shots_dir = resolve(process.env.TAVRINE_UI_SHOTS || join(ui_root, "browser", "out"));

// The windows' logical sizes, as the application description defines them.
export const WINDOW_SIZES = {
  main: { width: 800, height: 600 },
  hud: { width: 420, height: 64 },
  settings: { width: 720, height: 520 },
  mic: { width: 56, height: 56 },
};

const page_files = { main: "index.html", hud: "hud.html", mic: "mic.html", settings: "settings.html" };

// The settings record a page gets unless a test gives its own.
export { DEFAULT_CONFIG };

// ---- dist -------------------------------------------------------------------

let built_dir = null;

async function dist_dir() {
  const given = process.env.TAVRINE_UI_DIST;
  if (given) {
    if (!existsSync(join(given, "hud.html"))) throw new Error(`TAVRINE_UI_DIST=${given} holds no built front end`);
    return resolve(given);
  }
  if (!built_dir) {
    const out = mkdtempSync(join(tmpdir(), "tavrine-ui-dist-"));
    process.on("exit", () => rmSync(out, { recursive: true, force: true }));
    const { build } = await import("vite");
    await build({
      root: ui_root,
      configFile: join(ui_root, "vite.config.js"),
      logLevel: "silent",
      build: { outDir: out, emptyOutDir: true },
    });
    built_dir = out;
  }
  return built_dir;
}

// ---- server -----------------------------------------------------------------

// The content types the shell gives each kind of file.
const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "application/font-woff",
  ".png": "image/png",
};

function serve(root) {
  const find = (rel) => {
    const file = normalize(join(root, rel));
    if (!file.startsWith(root + sep)) return null;
    try {
      return statSync(file).isFile() ? file : null;
    } catch {
      return null;
    }
  };
  const server = createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    } catch {
      path = "/";
    }
    const segments = path.split("/").filter(Boolean).join("/") || "index.html";
    // The shell's fallbacks: as is, then .html, then /index.html under it, then the main page.
    const file = find(segments) ?? find(`${segments}.html`) ?? find(`${segments}/index.html`) ?? find("index.html");
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "content-type": TYPES[extname(file)] ?? "application/octet-stream",
      "cache-control": "no-store",
    });
    res.end(readFileSync(file));
  });
  return new Promise((done, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => done(server));
  });
}

// ---- the page-side bridge ---------------------------------------------------

// Runs in the page before its scripts. Everything it keeps is on window.__harness.
function page_bridge({ label, script, config, version, local_storage }) {
  const calls = [];
  const listeners = new Map();
  let next_event_id = 1;
  const cursor = new Map();

  if (local_storage) {
    for (const [k, v] of Object.entries(local_storage)) localStorage.setItem(k, v);
  }

  // Timers, frames and their callbacks counted, to tell an idle page from a busy one.
  const timers = new Set();
  const intervals = new Set();
  const counts = { timeouts_set: 0, timeout_runs: 0, interval_runs: 0, raf_requests: 0, raf_runs: 0 };
  const { setTimeout: st, clearTimeout: ct, setInterval: si, clearInterval: ci, requestAnimationFrame: raf } = window;
  window.setTimeout = function (fn, ms, ...rest) {
    counts.timeouts_set++;
    const id = st.call(window, (...a) => {
      timers.delete(id);
      counts.timeout_runs++;
      if (typeof fn === "function") fn(...a);
    }, ms, ...rest);
    timers.add(id);
    return id;
  };
  window.clearTimeout = function (id) {
    timers.delete(id);
    return ct.call(window, id);
  };
  window.setInterval = function (fn, ms, ...rest) {
    const id = si.call(window, (...a) => {
      counts.interval_runs++;
      if (typeof fn === "function") fn(...a);
    }, ms, ...rest);
    intervals.add(id);
    return id;
  };
  window.clearInterval = function (id) {
    intervals.delete(id);
    return ci.call(window, id);
  };
  window.requestAnimationFrame = function (fn) {
    counts.raf_requests++;
    return raf.call(window, (t) => {
      counts.raf_runs++;
      fn(t);
    });
  };

  const reply_of = (cmd, args) => {
    const entry = script[cmd];
    if (entry !== undefined) {
      if (Array.isArray(entry)) {
        const i = cursor.get(cmd) ?? 0;
        cursor.set(cmd, Math.min(i + 1, entry.length - 1));
        return entry[i];
      }
      return entry;
    }
    switch (cmd) {
      case "plugin:event|listen": {
        const id = next_event_id++;
        listeners.set(id, { event: args.event, target: args.target, handler: args.handler });
        return { ok: id };
      }
      case "plugin:event|unlisten":
        listeners.delete(args.eventId);
        return { ok: null };
      case "plugin:event|emit":
        // The shell broadcasts to every page, the sender included.
        queueMicrotask(() => deliver(args.event, args.payload));
        return { ok: null };
      case "load_config":
        return { ok: structuredClone(config) };
      case "plugin:app|version":
        return { ok: version };
      default:
        return { ok: null };
    }
  };

  // An event listen always registers, whatever the script answers, so that
  // emit() reaches scripted pages too.
  const track_listen = (cmd, args, reply) => {
    if (cmd === "plugin:event|listen" && script[cmd] !== undefined && reply && "ok" in reply) {
      listeners.set(reply.ok, { event: args.event, target: args.target, handler: args.handler });
    }
  };

  function deliver(event, payload) {
    let n = 0;
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      window.__TAVRINE_INTERNALS__.run_callback?.(l.handler, { event, id, payload });
      n++;
    }
    return n;
  }

  // Gates by name: closed until opened, then open for good.
  const gates = new Map();
  const gate_of = (name) => {
    if (!gates.has(name)) gates.set(name, { open: false, waiting: [] });
    return gates.get(name);
  };
  const gate = (name) => {
    const g = gate_of(name);
    return g.open ? Promise.resolve() : new Promise((done) => g.waiting.push(done));
  };

  window.__TAVRINE_INTERNALS__ = { label };
  window.webkit = {
    messageHandlers: {
      tavrine: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args, t: performance.now() });
          const reply = reply_of(cmd, args ?? {});
          track_listen(cmd, args, reply);
          if (reply && reply.hold) return new Promise(() => {});
          const body = JSON.stringify("err" in (reply ?? {}) ? { err: reply.err } : { ok: reply?.ok ?? null });
          if (reply && reply.gate) return gate(reply.gate).then(() => body);
          return Promise.resolve(body);
        },
      },
    },
  };

  window.__harness = {
    calls,
    listeners,
    deliver,
    counts,
    raw_raf: raf,
    set_reply(cmd, reply) {
      script[cmd] = reply;
      cursor.delete(cmd);
    },
    open_gate(name) {
      const g = gate_of(name);
      g.open = true;
      for (const done of g.waiting.splice(0)) done();
    },
    pending_timers: () => timers.size,
    running_intervals: () => intervals.size,
  };
}

// ---- browser ----------------------------------------------------------------

let shared = null;

async function start() {
  if (!shared) {
    shared = (async () => {
      const root = await dist_dir();
      const server = await serve(root);
      const browser = await chromium.launch({
        executablePath: process.env.TAVRINE_CHROMIUM || "/usr/bin/chromium",
        headless: true,
        args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--font-render-hinting=none"],
      });
      const { port } = server.address();
      return { root, server, browser, origin: `http://127.0.0.1:${port}` };
    })();
  }
  return shared;
}

export async function dist() {
  return (await start()).root;
}

export async function origin() {
  return (await start()).origin;
}

// Opens one page in a fresh context, sized like its window unless told otherwise.
// Options: script, viewport, locale, localStorage, config, label, scale (device
// pixels per CSS pixel), clock (install Playwright's fake clock before load;
// then drive time with page.clock and leave frames() alone), user_agent.
export async function open_page(name, options = {}) {
  const file = page_files[name];
  if (!file) throw new Error(`no page named ${name}`);
  const { browser, origin: base } = await start();
  const context = await browser.newContext({
    viewport: options.viewport ?? WINDOW_SIZES[name],
    deviceScaleFactor: options.scale ?? 1,
    locale: options.locale ?? "en-US",
    ...(options.user_agent ? { userAgent: options.user_agent } : {}),
  });
  const page = await context.newPage();
  page.on("pageerror", (error) => {
    page.__errors ??= [];
    page.__errors.push(error);
  });
  if (options.clock) await page.clock.install(options.clock === true ? {} : options.clock);
  await page.addInitScript(page_bridge, {
    label: options.label ?? name,
    script: options.script ?? {},
    config: options.config ?? DEFAULT_CONFIG,
    version: "0.1.39",
    local_storage: options.localStorage ?? null,
  });
  await page.goto(`${base}/${file}`, { waitUntil: "load" });
  // The page's start-up subscriptions go out when its module runs. A message
  // turn, not a timer: a fake clock would hold a timer back.
  await page.evaluate(
    () =>
      new Promise((done) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done();
        channel.port2.postMessage(0);
      }),
  );
  return page;
}

// Delivers one event to the page's listeners; answers how many heard it.
export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__harness.deliver(e, p), [event, payload]);
}

// Emits and times the page's reaction: ms from the emission to the next
// animation frame callback (style and layout about to run) and to the one after
// it (the first frame with the change has been produced).
export function emit_timed(page, event, payload) {
  return page.evaluate(
    ([e, p]) =>
      new Promise((done) => {
        const raf = window.__harness.raw_raf;
        const t0 = performance.now();
        window.__harness.deliver(e, p);
        const handler_ms = performance.now() - t0;
        raf.call(window, () => {
          const to_frame_ms = performance.now() - t0;
          raf.call(window, () => done({ handler_ms, to_frame_ms, frame_done_ms: performance.now() - t0 }));
        });
      }),
    [event, payload],
  );
}

// Every bridge call so far, [{cmd, args, t}], in call order.
export function calls(page) {
  return page.evaluate(() => window.__harness.calls.map(({ cmd, args, t }) => ({ cmd, args, t })));
}

// Changes one command's reply from now on.
export function set_reply(page, cmd, reply) {
  return page.evaluate(([c, r]) => window.__harness.set_reply(c, r), [cmd, reply]);
}

// What the page keeps running: pending timeouts, running intervals, running
// animations, and the harness's counters.
export function activity(page) {
  return page.evaluate(() => ({
    pending_timeouts: window.__harness.pending_timers(),
    running_intervals: window.__harness.running_intervals(),
    running_animations: document.getAnimations().filter((a) => a.playState === "running").length,
    ...window.__harness.counts,
  }));
}

// Waits for n animation frames (two are enough for a style change to be drawn).
export function frames(page, n = 2) {
  return page.evaluate(
    (count) =>
      new Promise((done) => {
        const raf = window.__harness.raw_raf;
        const step = (left) => (left === 0 ? done() : raf.call(window, () => step(left - 1)));
        step(count);
      }),
    n,
  );
}

export function shot_path(file) {
  return join(shots_dir, file);
}

// A PNG of the page on a transparent ground (what a compositor would blend).
export async function screenshot(page, file, options = {}) {
  mkdirSync(shots_dir, { recursive: true });
  const path = shot_path(file);
  await page.screenshot({ path, omitBackground: true, animations: options.animations ?? "allow", ...options });
  return path;
}

export async function close_page(page) {
  await page.context().close();
}

export async function shutdown() {
  if (!shared) return;
  const { browser, server } = await shared;
  shared = null;
  await browser.close();
  await new Promise((done) => server.close(done));
}

// ---- PNG --------------------------------------------------------------------

const decoded = new Map();

// Decodes an 8-bit non-interlaced PNG (grey, RGB, grey+alpha or RGBA) to RGBA.
export function decode_png(buf) {
  if (buf.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG");
  let pos = 8;
  let width = 0;
  let height = 0;
  let depth = 0;
  let type = 0;
  let interlace = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const kind = buf.toString("ascii", pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (kind === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      depth = data[8];
      type = data[9];
      interlace = data[12];
    } else if (kind === "IDAT") idat.push(data);
    else if (kind === "IEND") break;
    pos += 12 + len;
  }
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[type];
  if (depth !== 8 || !channels || interlace !== 0) {
    throw new Error(`unsupported PNG: depth ${depth}, colour type ${type}, interlace ${interlace}`);
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = px.subarray(y * stride, (y + 1) * stride);
    const prev = y > 0 ? px.subarray((y - 1) * stride, y * stride) : null;
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = prev ? prev[i] : 0;
      const c = prev && i >= channels ? prev[i - channels] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter !== 0) throw new Error(`bad PNG filter ${filter}`);
      out[i] = v & 0xff;
    }
  }
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    const s = i * channels;
    const [r, g, b, a] =
      channels === 4 ? [px[s], px[s + 1], px[s + 2], px[s + 3]]
      : channels === 3 ? [px[s], px[s + 1], px[s + 2], 255]
      : channels === 2 ? [px[s], px[s], px[s], px[s + 1]]
      : [px[s], px[s], px[s], 255];
    rgba[i * 4] = r;
    rgba[i * 4 + 1] = g;
    rgba[i * 4 + 2] = b;
    rgba[i * 4 + 3] = a;
  }
  return { width, height, rgba };
}

export function read_png(file) {
  const mtime = statSync(file).mtimeMs;
  const hit = decoded.get(file);
  if (hit && hit.mtime === mtime) return hit.image;
  const image = decode_png(readFileSync(file));
  decoded.set(file, { mtime, image });
  return image;
}

// [r, g, b, a] of the pixel at (x, y) in device pixels.
export function pixel(file, x, y) {
  const { width, height, rgba } = read_png(file);
  if (x < 0 || y < 0 || x >= width || y >= height) throw new RangeError(`(${x}, ${y}) is outside ${width} × ${height}`);
  const o = (y * width + x) * 4;
  return [rgba[o], rgba[o + 1], rgba[o + 2], rgba[o + 3]];
}

// Whether two colours are within tol of each other on every channel.
export function near(actual, expected, tol = 8) {
  return expected.every((v, i) => Math.abs(actual[i] - v) <= tol);
}
