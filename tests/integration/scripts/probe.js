// The paths only the probe's own commands reach, and the desktop checks the
// driver makes while the script waits at a gate.
results.echoes = await Promise.all([
  call("slow_echo", { value: { a: [1, 2] }, ms: 150 }),
  call("slow_echo", { value: "second", ms: 10 }),
  call("slow_echo", { value: null, ms: 60 }),
]);
results.dropped = await settle("probe_drop");

{
  // Emissions of a core thread reach the page in the order sent, before its answer.
  const got = [];
  const l = await listen("tavrine://core", (d) => got.push(d.payload.n));
  await call("core_emit", { event: "tavrine://core", count: 50 });
  results.core_events = got;
  await l.stop();
}

{
  // emit_to reaches that target and listeners of any target.
  const got = [];
  const ls = [
    await listen("tavrine://aimed", () => got.push("any")),
    await listen("tavrine://aimed", () => got.push("mic"), { kind: "Window", label: "mic" }),
    await listen("tavrine://aimed", () => got.push("hud"), { kind: "Window", label: "hud" }),
  ];
  await call("plugin:event|emit_to", {
    target: { kind: "Window", label: "mic" }, event: "tavrine://aimed", payload: 1,
  });
  results.aimed = got;
  for (const l of ls) await l.stop();
}

results.opened = [
  await settle("probe_open", { target: "https://example.com/a b?x=1&y=$(id);`id`" }),
  await settle("probe_open", { target: "ms-settings:privacy-microphone" }),
];

// The opaque main window under the transparent HUD, the HUD on top again.
await call("plugin:window|set_position", {
  label: "main", value: { type: "Physical", x: 720, y: 880 },
});
await call("plugin:window|show", { label: "main" });
await call("plugin:window|hide", { label: "hud" });
await call("plugin:window|show", { label: "hud" });
await pause(300);
const main_clicks = [];
window.addEventListener("mousedown", (e) => main_clicks.push([e.screenX, e.screenY]));
await call("probe_mark", { text: "ready for the desktop checks" });
await call("probe_gate", { name: "desktop-checked" });
results.main_clicks = main_clicks;

{
  const moves = [];
  const l = await listen("tavrine://window-moved", (d) => moves.push(d.payload), {
    kind: "Window", label: "mic",
  });
  await call("probe_mark", { text: "ready for the drag" });
  await call("probe_gate", { name: "dragged" });
  await pause(300);
  results.mic_last_move = moves.at(-1) ?? null;
  results.mic_position = await call("plugin:window|outer_position", { label: "mic" });
  await l.stop();
}
