// Shows the HUD's error once the test has a fullscreen program in front (told
// through config.json's device_id), and holds it until the test has looked.
const told = async (word) => {
  while ((await call("load_config")).device_id !== word) await pause(50);
};
await told("fullscreen");
await call("plugin:window|show", { label: "hud" });
await call("plugin:event|emit", {
  event: "tavrine://hud", payload: { state: "error", message: "request timeout" },
});
await call("log_debug", { msg: "fullscreen: error shown" });
await told("seen");
results.mic_position = await call("plugin:window|outer_position", { label: "mic" });
