// Run in the HUD's own page: "listening", then the bars held at points of their
// cycle, each marked in debug.log for a screenshot. The result names the held
// times and the wave's and each bar's box on the page.
const HUD = "tavrine://hud";
await call("plugin:event|emit", { event: HUD, payload: { state: "listening" } });
await document.fonts.ready;
await pause(500);
const dances = () => document.getAnimations().filter((a) => a.animationName === "dance");
const times = [0, 130, 260, 450, 520, 700, 860];
for (const t of times) {
  for (const a of dances()) {
    a.pause();
    a.currentTime = t;
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await call("log_debug", { msg: `hud-frames ${t}` });
  // Longer than the test takes for its screenshot.
  await pause(1500);
}
const box = (el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
};
results.times = times;
results.wave = box(document.getElementById("wave"));
results.bars = [...document.querySelectorAll("#wave i")].map(box);
for (const a of dances()) a.play();
await call("plugin:event|emit", { event: HUD, payload: { state: "hide" } });
