// Marks every HUD state the page is sent in debug.log ("hud-state listening"),
// so that a test can tell what the HUD shows at any point of a run.
await listen("tavrine://hud", (data) => {
  const p = data?.payload;
  const state = p !== null && typeof p === "object" && typeof p.state === "string" ? p.state : "none";
  call("log_debug", { msg: `hud-state ${state}` }).catch(() => {});
});
await call("log_debug", { msg: "hud-state watching" });
// Listens for the program's whole life.
await new Promise(() => {});
