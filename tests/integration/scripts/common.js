// What every program on the shell must answer: identity, refusals, events in
// order, page serving, refused navigation, window queries and window events.
results.label = internals.label;
results.version = await settle("plugin:app|version");
results.name = await settle("plugin:app|name");
results.identifier = await settle("plugin:app|identifier");
results.refused = {
  exit: await settle("plugin:process|exit", { code: 3 }),
  close: await settle("plugin:window|close", { label: "main" }),
  shortcut: await settle("plugin:global-shortcut|register", { shortcut: "F9" }),
  show_capital: await settle("plugin:window|Show", { label: "main" }),
  core_prefix: await settle("plugin:core:window|show", { label: "main" }),
};
results.not_found = await settle("no_such_command");
results.not_served = await settle("plugin:menu|new", {});
results.bad_event = await settle("plugin:event|listen", {
  event: "bad name", target: { kind: "Any" }, handler: 1,
});
results.bad_target = await settle("plugin:event|listen", {
  event: "fine", target: { kind: "Window" }, handler: 1,
});
results.bad_position = await settle("plugin:window|set_position", {
  label: "main", value: { type: "Physical", x: 1.5, y: 2 },
});
results.unknown_window = await settle("plugin:window|show", { label: "nowhere" });
results.malformed = JSON.parse(await window.webkit.messageHandlers.tavrine.postMessage("{cmd:"));
results.load_config = typeof (await call("load_config"));

{
  // Thirty emissions sent without waiting arrive in the order sent, each once.
  const got = [];
  const l = await listen("tavrine://order", (d) => got.push(d));
  const sends = [];
  for (let n = 0; n < 30; n++) {
    sends.push(call("plugin:event|emit", { event: "tavrine://order", payload: { n } }));
  }
  await Promise.all(sends);
  results.order = got.map((d) => d.payload.n);
  results.delivery = { event: got[0]?.event, id_is_listener: got[0]?.id === l.id };
  await l.stop();
  await call("plugin:event|emit", { event: "tavrine://order", payload: { n: 99 } });
  results.after_unlisten = got.length;
}

{
  const page = await fetch("/hud");
  results.served = {
    status: page.status,
    type: page.headers.get("content-type"),
    origin_header: page.headers.get("access-control-allow-origin"),
  };
  const module = document.querySelector("script[type=module][src]");
  results.module_type = module ? (await fetch(module.src)).headers.get("content-type") : null;
}

{
  // Navigation off the page origin never happens, in a frame or anywhere.
  const frame = document.createElement("iframe");
  frame.src = "https://example.invalid/";
  document.body.appendChild(frame);
  await pause(500);
  let where;
  try {
    where = frame.contentWindow.location.href;
  } catch {
    where = "another origin";
  }
  results.frame = where;
  frame.remove();
}

results.visible = {};
for (const label of ["main", "hud", "settings", "mic"]) {
  results.visible[label] = await call("plugin:window|is_visible", { label });
}
results.windows = await call("plugin:window|get_all_windows");
results.hud_size = await call("plugin:window|outer_size", { label: "hud" });
results.hud_position = await call("plugin:window|outer_position", { label: "hud" });
results.scale = await call("plugin:window|scale_factor", { label: "hud" });
results.primary = await call("plugin:window|primary_monitor");

{
  const moved = await next_event(
    "tavrine://window-moved", { kind: "Window", label: "settings" },
    (d) => d.payload.x === 300 && d.payload.y === 200);
  const focus = await next_event("tavrine://window-focus", { kind: "WebviewWindow", label: "settings" });
  await call("plugin:window|set_position", {
    label: "settings", value: { type: "Physical", x: 300, y: 200 },
  });
  await call("plugin:window|show", { label: "settings" });
  await call("plugin:window|set_focus", { label: "settings" });
  results.settings_moved = (await moved.next).payload;
  results.settings_focus = (await focus.next).payload;
  results.settings_position = await call("plugin:window|outer_position", { label: "settings" });
  results.settings_focused = await call("plugin:window|is_focused", { label: "settings" });
  const blur = await next_event("tavrine://window-blur", { kind: "WebviewWindow", label: "settings" });
  await call("plugin:window|hide", { label: "settings" });
  results.settings_blur = await blur.next.then((d) => d.payload, (e) => e);
}
