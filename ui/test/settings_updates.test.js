import { describe, expect, it, vi } from "vitest";
import { is_latest_error } from "../src/settings/updates.js";
import { $, CONFIG, open_settings, settle, trace } from "./settings_page.js";

describe("is_latest_error", () => {
  it.each([
    ["the platform `linux-x86_64` was not found on the response `platforms` object", true],
    ["None of the fallback platforms `[\"linux-x86_64-deb\"]` were found in the response `platforms` object", true],
    ["PLATFORM linux NOT FOUND", true],
    ["manifest has no platforms", true],
    ["Fallback Platform missing", true],
    ["platformnotfound", true],
    ["the platform is\nnot found", false],
    ["platform\nnot\nfound", false],
    ["not found: platform", false],
    ["network error: connection refused", false],
    ["bad endpoint: relative URL without a base", false],
    ["", false],
  ])("%j → %s", (text, latest) => {
    expect(is_latest_error(text)).toBe(latest);
  });
});

describe("set-up", () => {
  it("reads the version, then the automatic switch, then the beta switch, then wires the button", async () => {
    const shell = await open_settings({
      setup: (s) => s.hold("plugin:app|version"),
      config: { ...CONFIG, auto_update: false, beta_updates: true },
    });
    await vi.waitFor(() => expect(shell.waiting("plugin:app|version")).toBe(1), {
      timeout: 30_000,
    });
    // Until the version answers the switches keep their markup states and nothing is wired.
    expect($("autoupd-check").checked).toBe(true);
    expect($("beta-check").checked).toBe(false);
    $("btn-check-update").click();
    await settle();
    expect(shell.calls.map((c) => c.cmd)).not.toContain("check_update");
    shell.answer("plugin:app|version", { ok: "0.1.39" });
    await settle();
    expect($("app-version").textContent).toBe("0.1.39");
    expect($("autoupd-check").checked).toBe(false);
    expect($("beta-check").checked).toBe(true);
  });

  it.each([
    ["a missing member shows its default", (() => {
      const { auto_update, beta_updates, ...rest } = CONFIG;
      return rest;
    })(), true, false],
    ["only true turns beta on", { ...CONFIG, beta_updates: "yes", auto_update: 0 }, true, false],
  ])("%s", async (_, config, auto, beta) => {
    await open_settings({ config });
    expect($("autoupd-check").checked).toBe(auto);
    expect($("beta-check").checked).toBe(beta);
  });

  it("without a version the card still works", async () => {
    const shell = await open_settings({ setup: (s) => s.on("plugin:app|version", () => ({ err: "denied" })) });
    expect($("app-version").textContent).toBe("—");
    $("btn-check-update").click();
    await settle();
    expect(shell.calls.map((c) => c.cmd)).toContain("check_update");
  });

  it.each([
    ["autoupd-check", "auto_update", false],
    ["beta-check", "beta_updates", true],
  ])("%s saves %s by loading the record afresh and saving it whole", async (id, member, value) => {
    const shell = await open_settings();
    const now = { ...CONFIG, hotkey: "F9", mic_button_pos: [1, 2] };
    shell.set_stored(now);
    const from = shell.calls.length;
    $(id).click();
    await settle();
    expect(shell.calls.slice(from).map(trace)).toEqual([
      "load_config",
      `save_config ${JSON.stringify({ config: { ...now, [member]: value } })}`,
    ]);
    expect($("update-status").textContent).toBe("");
  });

  it("a failing save shows nothing and leaves the switch where the user put it", async () => {
    const shell = await open_settings({ setup: (s) => s.on("save_config", () => ({ err: "read-only" })) });
    $("beta-check").click();
    await settle();
    expect($("beta-check").checked).toBe(true);
    expect(shell.stored().beta_updates).toBe(false);
    expect($("update-status").textContent).toBe("");
  });
});

describe("check and install", () => {
  const status = () => [$("update-status").textContent, $("update-status").className, $("btn-check-update").disabled];

  it.each([
    ["nothing newer", { ok: null }, null, ["You're on the latest version.", "micro", false], ["check_update"]],
    ["no package for this platform", { err: "the platform `linux-x86_64` was not found on the response `platforms` object" }, null,
      ["You're on the latest version.", "micro", false], ["check_update"]],
    ["a network failure", { err: "error sending request" }, null,
      ["Update check failed — try again later.", "micro err", false], ["check_update"]],
    ["an answer that is no update", { ok: { notes: "x" } }, null,
      ["Update check failed — try again later.", "micro err", false], ["check_update"]],
    ["a stable update installs and restarts", { ok: { version: "0.2.0", notes: null, channel: "stable" } }, { ok: null },
      ["Restarting…", "micro", true], ["check_update", "install_update", "plugin:process|restart"]],
    ["a failed install", { ok: { version: "0.2.0", notes: null, channel: "stable" } }, { err: "signature mismatch" },
      ["Update check failed — try again later.", "micro err", false], ["check_update", "install_update"]],
    ["a failed install that means latest", { ok: { version: "0.2.0", notes: null, channel: "stable" } },
      { err: "None of the fallback platforms were found" },
      ["You're on the latest version.", "micro", false], ["check_update", "install_update"]],
  ])("%s", async (_, check, install, expected, cmds) => {
    const shell = await open_settings({
      setup: (s) => {
        s.on("check_update", () => check);
        if (install) s.on("install_update", () => install);
      },
    });
    const from = shell.calls.length;
    $("btn-check-update").click();
    // The process module loads on demand, which takes a moment.
    await vi.waitFor(() => expect(shell.calls.slice(from).map((c) => c.cmd)).toEqual(cmds), {
      timeout: 30_000,
    });
    await settle();
    expect(status()).toEqual(expected);
  });

  it("walks through checking and downloading with the beta tag, one check for two clicks", async () => {
    const shell = await open_settings({
      setup: (s) => {
        s.hold("check_update");
        s.hold("install_update");
        s.hold("plugin:process|restart");
      },
    });
    $("btn-check-update").click();
    $("btn-check-update").click();
    await settle();
    expect(status()).toEqual(["Checking…", "micro", true]);
    expect(shell.waiting("check_update")).toBe(1);
    shell.answer("check_update", { ok: { version: "2.0.0", notes: "n", channel: "beta" } });
    await settle();
    expect(status()).toEqual(["Downloading v2.0.0… (beta)", "micro", true]);
    shell.answer("install_update", { ok: null });
    await vi.waitFor(() => expect(shell.waiting("plugin:process|restart")).toBe(1), {
      timeout: 30_000,
    });
    expect(status()).toEqual(["Restarting…", "micro", true]);
  });

  it("in Arabic the downloading text carries the Arabic beta tag", async () => {
    await open_settings({
      stored: "ar",
      setup: (s) => {
        s.on("check_update", () => ({ ok: { version: "2.0.0", notes: null, channel: "beta" } }));
        s.hold("install_update");
      },
    });
    $("btn-check-update").click();
    await settle();
    expect($("update-status").textContent).toBe("جاري تنزيل v2.0.0… (تجريبي)");
  });

  it("a failing restart is a failure like any other, and the next check is muted again", async () => {
    const shell = await open_settings({
      setup: (s) => {
        s.on("check_update", () => ({ ok: { version: "0.2.0", notes: null, channel: "stable" } }));
        s.on("plugin:process|restart", () => ({ err: "not allowed" }));
      },
    });
    $("btn-check-update").click();
    await vi.waitFor(() => expect($("btn-check-update").disabled).toBe(false), {
      timeout: 30_000,
    });
    expect(status()).toEqual(["Update check failed — try again later.", "micro err", false]);
    expect(shell.calls.map((c) => c.cmd)).toContain("plugin:process|restart");
    shell.on("check_update", () => ({ ok: null }));
    $("btn-check-update").click();
    await settle();
    expect(status()).toEqual(["You're on the latest version.", "micro", false]);
  });
});
