// Timed by hand, not a test: the HUD's first frame after an event, and what the
// HUD and the microphone button cost while nothing is shown.
//   node browser/bench/pages_bench.mjs [rounds]
import { activity, close_page, emit, emit_timed, open_page, shutdown } from "../harness.mjs";

const HUD = "tavrine://hud";
const rounds = Number(process.argv[2] ?? 60);
const IDLE_MS = 5000;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${q(0.5).toFixed(2)} ms, p95 ${q(0.95).toFixed(2)} ms, max ${s.at(-1).toFixed(2)} ms`;
};

async function first_frames() {
  const page = await open_page("hud");
  const by_state = {};
  const states = [
    { state: "listening" },
    { state: "processing" },
    { arabic: "أرسل التقرير", english: "Send the report", state: "done" },
    { message: "request timeout", state: "error" },
    { state: "hide" },
  ];
  for (let i = 0; i < rounds; i++) {
    for (const payload of states) {
      const t = await emit_timed(page, HUD, payload);
      (by_state[payload.state] ??= []).push(t);
    }
  }
  console.log(`HUD, emission to frame (${rounds} rounds, 420 × 64):`);
  for (const [state, ts] of Object.entries(by_state)) {
    console.log(`  ${state.padEnd(10)} handler ${stats(ts.map((t) => t.handler_ms))}`);
    console.log(`  ${"".padEnd(10)} to rAF   ${stats(ts.map((t) => t.to_frame_ms))}`);
    console.log(`  ${"".padEnd(10)} frame    ${stats(ts.map((t) => t.frame_done_ms))}`);
  }
  await close_page(page);
}

// Main-thread work of the page over IDLE_MS, from the devtools metrics.
async function idle_cost(name, prepare) {
  const page = await open_page(name);
  await prepare(page);
  await page.waitForTimeout(300);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () =>
    Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const before = { m: await metrics(), a: await activity(page) };
  await page.waitForTimeout(IDLE_MS);
  const after = { m: await metrics(), a: await activity(page) };
  const d = (k) => after.m[k] - before.m[k];
  const a = after.a;
  const per_s = 1000 / IDLE_MS;
  console.log(
    `  ${name.padEnd(4)} ${prepare.label.padEnd(22)} task ${(d("TaskDuration") * 1000 * per_s).toFixed(2)} ms/s, ` +
      `script ${(d("ScriptDuration") * 1000 * per_s).toFixed(3)} ms/s, style recalcs ${(d("RecalcStyleCount") * per_s).toFixed(1)}/s, ` +
      `layouts ${(d("LayoutCount") * per_s).toFixed(1)}/s; timers pending ${a.pending_timeouts}, intervals ${a.running_intervals}, ` +
      `running animations ${a.running_animations}, rAF requests ${a.raf_requests - before.a.raf_requests}, ` +
      `timer runs ${a.timeout_runs + a.interval_runs - before.a.timeout_runs - before.a.interval_runs}`,
  );
  await close_page(page);
}

const step = (label, fn) => Object.assign(fn, { label });

try {
  await first_frames();
  console.log(`Idle cost over ${IDLE_MS} ms (headless Chromium, main thread):`);
  await idle_cost("hud", step("never shown", async () => {}));
  await idle_cost("hud", step("after done and its hide", async (p) => {
    await emit(p, HUD, { state: "done", english: "x", arabic: "y" });
    await p.waitForTimeout(3100);
  }));
  await idle_cost("hud", step("listening (reference)", (p) => emit(p, HUD, { state: "listening" })));
  await idle_cost("mic", step("at rest", async () => {}));
  await idle_cost("mic", step("after listening, done", async (p) => {
    await emit(p, HUD, { state: "listening" });
    await emit(p, HUD, { state: "done" });
  }));
  await idle_cost("mic", step("listening (reference)", (p) => emit(p, HUD, { state: "listening" })));
} finally {
  await shutdown();
}
