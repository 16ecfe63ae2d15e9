// At scale 2 every position and size the shell reports or takes is physical.
results.scale = await call("plugin:window|scale_factor", { label: "hud" });
results.hud_size = await call("plugin:window|inner_size", { label: "hud" });
results.hud_position = await call("plugin:window|outer_position", { label: "hud" });
results.primary = await call("plugin:window|primary_monitor");
const moved = await next_event("tavrine://window-moved", { kind: "Window", label: "settings" });
await call("plugin:window|set_position", {
  label: "settings", value: { type: "Logical", x: 150, y: 100 },
});
await call("plugin:window|show", { label: "settings" });
results.settings_moved = (await moved.next).payload;
await call("probe_mark", { text: "ready for the scaled checks" });
await call("probe_gate", { name: "scaled-checked" });
