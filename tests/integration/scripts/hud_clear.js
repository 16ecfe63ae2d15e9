// The HUD's pill through its states, each step marked in debug.log for the
// screenshots: shown, a taller state, a shorter one, hidden, shown again. Each
// look is held until the test has taken it: the test then writes the step's
// name into config.json's device_id, which the HUD never reads.
const hud = (payload) => call("plugin:event|emit", { event: "tavrine://hud", payload });
const mark = (m) => call("log_debug", { msg: `hud-clear ${m}` });
const taken = async (name) => {
  while ((await call("load_config")).device_id !== `hud-clear ${name} seen`) await pause(50);
};
// None of these states hides itself while the test looks (an error only after 20 s).
const steps = [
  ["idle", null],
  ["listening", { state: "listening" }],
  ["error", { state: "error", message: "request timeout" }],
  ["shorter", { state: "processing" }],
  ["hidden", { state: "hide" }],
  ["again", { state: "listening" }],
];
await pause(1000);
for (const [name, payload] of steps) {
  if (payload) await hud(payload);
  await mark(name);
  await taken(name);
}
await hud({ state: "hide" });
