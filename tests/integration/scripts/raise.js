// Shows the HUD again once the test has put another window over it (told
// through config.json's device_id), as the start of a dictation does.
while ((await call("load_config")).device_id !== "covered") await pause(50);
await call("plugin:window|show", { label: "hud" });
await call("plugin:event|emit", { event: "tavrine://hud", payload: { state: "listening" } });
await pause(500);
