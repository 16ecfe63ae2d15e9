// Run in the HUD's own page: every text the pill can show, one at a time, each
// marked in debug.log for a screenshot. The result holds, for each, where the
// engine laid out the pill's line, the close button and the second line.
const HUD = "tavrine://hud";
// Every error message the core sends (one a row of the page's patterns, then
// one that matches none), the canceled line and a done line.
const cases = [
  ["request-timeout", { state: "error", message: "request timeout" }],
  ["empty-result", { state: "error", message: "empty result" }],
  ["no-audio", { state: "error", message: "no audio captured" }],
  ["not-recording", { state: "error", message: "not recording" }],
  ["accessibility", { state: "error", message: "copied — allow Accessibility to auto-paste" }],
  ["paste-keys", { state: "error", message: "copied — ⌘V to paste" }],
  ["mic-access", { state: "error", message: "mic access needed — System Settings → Privacy → Microphone" }],
  ["engine", { state: "error", message: "engine 503: ?" }],
  ["no-answer", { state: "error", message: "no answer" }],
  ["canceled", { state: "canceled" }],
  ["done", { state: "done", english: "Send the report to the team before noon", arabic: "أرسل التقرير إلى الفريق قبل الظهر" }],
  // English at the 60 code units the line keeps.
  ["done-long", {
    state: "done",
    english: "Please send the quarterly report to the whole team before noon",
    arabic: "أرجو أن ترسل التقرير الفصلي إلى الفريق كله قبل الظهر",
  }],
];
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
const shown = (el) => getComputedStyle(el).display !== "none";
const text_boxes = (el) => {
  const range = document.createRange();
  range.selectNodeContents(el);
  return [...range.getClientRects()].filter((r) => r.width > 0).map(box);
};
results.cases = [];
for (const [name, payload] of cases) {
  await call("plugin:event|emit", { event: HUD, payload });
  await frames();
  // A layout starts the loads of the faces the text needs; then they are awaited.
  document.body.getBoundingClientRect();
  await document.fonts.ready;
  await frames();
  const line = document.getElementById("line");
  const second = document.getElementById("arabic");
  const close = document.getElementById("hud-x");
  const pill = document.getElementById("pill");
  const inner = pill.getBoundingClientRect();
  const pad = getComputedStyle(pill);
  results.cases.push({
    name,
    line_text: line.textContent,
    line: text_boxes(line),
    content: {
      left: inner.left + parseFloat(pad.borderLeftWidth) + parseFloat(pad.paddingLeft),
      right: inner.right - parseFloat(pad.borderRightWidth) - parseFloat(pad.paddingRight),
    },
    close: shown(close) ? box(close.getBoundingClientRect()) : null,
    second: shown(second) ? box(second.getBoundingClientRect()) : null,
    pill: box(inner),
    window: [innerWidth, innerHeight],
  });
  await call("log_debug", { msg: `hud-lines ${name}` });
  // Longer than the test takes for its screenshot; the canceled line hides
  // itself after 1.2 s.
  await pause(1000);
}
await call("plugin:event|emit", { event: HUD, payload: { state: "hide" } });
