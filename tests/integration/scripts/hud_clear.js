// The HUD's pill through its states, each step marked in debug.log for the
// screenshots: shown, a taller state, a shorter one, hidden, shown again.
const hud = (payload) => call("plugin:event|emit", { event: "tavrine://hud", payload });
const mark = (m) => call("log_debug", { msg: `hud-clear ${m}` });
const steps = [
  ["idle", null],
  ["listening", { state: "listening" }],
  ["error", { state: "error", message: "request timeout" }],
  ["shorter", { state: "done", english: "Hello" }],
  ["hidden", { state: "hide" }],
  ["again", { state: "listening" }],
];
await pause(1000);
for (const [name, payload] of steps) {
  if (payload) await hud(payload);
  await mark(name);
  // Longer than the test waits for each look; "done" hides itself after 3 s.
  await pause(2900);
}
await hud({ state: "hide" });
