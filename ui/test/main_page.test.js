import { afterEach, describe, expect, it, vi } from "vitest";
import { install_fake_shell, settle } from "./fake_shell.js";

const MIC = "mic access needed — System Settings → Privacy → Microphone";
const PTT = "tavrine://ptt";

// One line per shell call, in call order.
function trace(call) {
  const { cmd, args } = call;
  if (cmd === "log_debug") return `log ${args.msg}`;
  if (cmd === "plugin:event|emit" && args.event === "tavrine://hud") return `hud ${JSON.stringify(args.payload)}`;
  if (cmd === "plugin:event|listen") return `listen ${args.event} ${JSON.stringify(args.target)}`;
  return Object.keys(args).length ? `${cmd} ${JSON.stringify(args)}` : cmd;
}

// Steps of a case; each is followed by letting everything due run.
const press = (kind = "pressed") => (s) => s.deliver(PTT, kind);
const release = () => (s) => s.deliver(PTT, "released");
const ptt = (payload) => (s) => s.deliver(PTT, payload);
const hold = (cmd) => (s) => s.hold(cmd);
const answer = (cmd) => (s) => s.answer(cmd);
const fail = (cmd, text) => (s) => s.answer(cmd, { err: text });
const always_fail = (cmd, text) => (s) => s.on(cmd, () => ({ err: text }));

let shell;

async function load_page(before_boot = []) {
  vi.resetModules();
  shell = install_fake_shell({ label: "main" });
  for (const step of before_boot) step(shell);
  await import("../src/main.js");
  await settle();
}

async function run(steps) {
  const from = shell.calls.length;
  for (const step of steps) {
    step(shell);
    await settle();
  }
  return shell.calls.slice(from).map(trace);
}

function set_media_devices(value) {
  Object.defineProperty(navigator, "mediaDevices", { value, configurable: true });
}

afterEach(() => set_media_devices(undefined));

const pressed_line = (phase) => `log pressed state=${phase} mediaDevices=undefined gUM=undefined`;
const start = (cue, phase = "idle") => [
  "load_config",
  pressed_line(phase),
  'hud {"state":"listening"}',
  "log native_start_recording begin",
  `native_start_recording {"cue":"${cue}"}`,
];
const started = "log native_start_recording resolved";
const finish = ["log finish_utterance kickoff", "finish_utterance"];

describe("boot", () => {
  it.each([
    ["probe answers true", [], ["log boot mic auth: true"]],
    ["probe answers false", [(s) => s.on("request_mic_permission", () => ({ ok: false }))],
      ["log boot mic auth: false"]],
    ["probe fails", [always_fail("request_mic_permission", "no")], []],
  ])("%s", async (_, setup, probe_log) => {
    await load_page(setup);
    expect(shell.calls.map(trace)).toEqual([
      "load_config",
      'listen tavrine://ptt {"kind":"Any"}',
      "request_mic_permission",
      ...probe_log,
    ]);
  });

  it("subscribes while the settings load is still out, and drops events until it answers", async () => {
    await load_page([hold("load_config")]);
    expect(shell.calls.map(trace)).toEqual(["load_config", 'listen tavrine://ptt {"kind":"Any"}']);
    expect(await run([press(), release(), press("tap-pressed")])).toEqual([]);
    expect(await run([answer("load_config")])).toEqual([
      "request_mic_permission",
      "log boot mic auth: true",
    ]);
    expect(await run([(s) => s.unhold("load_config"), press()])).toEqual([...start("hold"), started]);
  });

  it("ignores every event for good when the boot load fails", async () => {
    await load_page([hold("load_config")]);
    expect(await run([fail("load_config", "boom"), press(), release()])).toEqual([]);
  });
});

describe("push-to-talk", () => {
  const cases = [
    ["hold press, then release", [press(), release()],
      [...start("hold"), started, ...finish]],
    ["tap press starts with the tap cue", [press("tap-pressed"), release()],
      [...start("tap"), started, ...finish]],
    ["release while idle sends nothing", [release(), release()], []],
    ["press while recording only reloads and logs", [press(), press("tap-pressed"), release()],
      [...start("hold"), started, "load_config", pressed_line("recording"), ...finish]],
    ["release during the settings load starts nothing",
      [hold("load_config"), press(), release(), answer("load_config")],
      ["load_config", pressed_line("idle")]],
    ["the start waits for the listening state to be sent",
      [hold("plugin:event|emit"), press()],
      ["load_config", pressed_line("idle"), 'hud {"state":"listening"}']],
    ["a press during the listening send sets the cue the start goes out with",
      [hold("plugin:event|emit"), press(), press("tap-pressed"), (s) => s.unhold("plugin:event|emit"),
        answer("plugin:event|emit")],
      ["load_config", pressed_line("idle"), 'hud {"state":"listening"}', "load_config",
        pressed_line("recording"), "log native_start_recording begin",
        'native_start_recording {"cue":"tap"}', started]],
    ["release while the start is in flight finishes at once, then discards",
      [hold("native_start_recording"), press(), release(), answer("native_start_recording")],
      [...start("hold"), ...finish, started, "log released during start — discarding",
        "native_stop_recording", 'hud {"state":"hide"}']],
    ["the discard path hides only once the stop has answered",
      [hold("native_start_recording"), hold("native_stop_recording"), press(), release(),
        answer("native_start_recording")],
      [...start("hold"), ...finish, started, "log released during start — discarding",
        "native_stop_recording"]],
    ["a failing stop in the discard path still hides",
      [hold("native_start_recording"), always_fail("native_stop_recording", "not recording"),
        press(), release(), answer("native_start_recording")],
      [...start("hold"), ...finish, started, "log released during start — discarding",
        "native_stop_recording", 'hud {"state":"hide"}']],
    ["a new press before the old start answers keeps recording",
      [hold("native_start_recording"), press(), release(), press("tap-pressed"),
        answer("native_start_recording"), answer("native_start_recording")],
      [...start("hold"), ...finish, ...start("tap"), started, started]],
    ["a press still loading when the old start answers: discard, then start anew",
      [hold("native_start_recording"), press(), release(), hold("load_config"), press("tap-pressed"),
        answer("native_start_recording"), answer("load_config")],
      [...start("hold"), ...finish, "load_config", started, "log released during start — discarding",
        "native_stop_recording", 'hud {"state":"hide"}', ...start("tap").slice(1)]],
    ["start failure shows the microphone message whatever the error",
      [always_fail("native_start_recording", "sending on a closed channel"), press()],
      [...start("hold"), "log native_start_recording REJECTED: sending on a closed channel",
        `hud ${JSON.stringify({ state: "error", message: MIC })}`]],
    ["after a start failure the next press starts again",
      [always_fail("native_start_recording", "x"), press(), release(),
        (s) => s.on("native_start_recording", () => ({ ok: null })), press()],
      [...start("hold"), "log native_start_recording REJECTED: x",
        `hud ${JSON.stringify({ state: "error", message: MIC })}`, ...start("hold"), started]],
    ["a failed finish is only logged",
      [always_fail("finish_utterance", "timed out waiting on channel"), press(), release()],
      [...start("hold"), started, ...finish, "log finish_utterance rejected: timed out waiting on channel"]],
    ["the next press is taken while the finish is still running",
      [hold("finish_utterance"), press(), release(), press("tap-pressed")],
      [...start("hold"), started, ...finish, ...start("tap"), started]],
    ["a failed settings load on a press starts nothing and leaves the page working",
      [always_fail("load_config", "read error"), press(),
        (s) => s.on("load_config", () => ({ ok: {} })), press()],
      ["load_config", ...start("hold"), started]],
    ["unknown payloads change nothing",
      [ptt("Pressed"), ptt("press"), ptt({ state: "pressed" }), ptt(null), ptt(undefined), release()],
      []],
  ];

  it.each(cases)("%s", async (_, steps, expected) => {
    await load_page();
    expect(await run(steps)).toEqual(expected);
  });

  it("an unknown payload between press and release leaves the recording alone", async () => {
    await load_page();
    expect(await run([press(), ptt("tap"), release()])).toEqual([...start("hold"), started, ...finish]);
  });
});

describe("press log line", () => {
  it.each([
    ["no media devices", undefined, "mediaDevices=undefined gUM=undefined"],
    ["media devices without capture", {}, "mediaDevices=object gUM=undefined"],
    ["media devices with capture", { getUserMedia() {} }, "mediaDevices=object gUM=function"],
  ])("%s", async (_, media, tail) => {
    set_media_devices(media);
    await load_page();
    const lines = await run([press()]);
    expect(lines[1]).toBe(`log pressed state=idle ${tail}`);
  });
});
