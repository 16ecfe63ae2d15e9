import { afterEach, describe, expect, it, vi } from "vitest";
import { TEXTS } from "../src/settings/texts.js";
import { $, open_settings, settle, trace, UA } from "./settings_page.js";

afterEach(() => vi.useRealTimers());

describe("text table", () => {
  it("holds the same keys in both languages, and only {v} as a placeholder", () => {
    expect(Object.keys(TEXTS.ar)).toEqual(Object.keys(TEXTS.en));
    expect(Object.keys(TEXTS.en)).toHaveLength(56);
    for (const lang of ["en", "ar"]) {
      for (const [key, text] of Object.entries(TEXTS[lang])) {
        expect(typeof text, key).toBe("string");
        expect(text.trim(), key).not.toBe("");
        const holders = text.match(/\{[^}]*\}/g) ?? [];
        expect(holders, `${lang} ${key}`).toEqual(key === "upd.downloading" ? ["{v}"] : []);
      }
    }
  });

  it.each([
    ["en", "upd.downloading", "Downloading v{v}…"],
    ["ar", "upd.downloading", "جاري تنزيل v{v}…"],
    ["en", "perm.unknown", "Couldn’t check — close and reopen Settings"],
    ["en", "dict.saveFail", "Couldn't save — check your connection."],
    ["en", "hk.recHint", "Press your new shortcut — a modifier + key (e.g. ⌃⇧Space), or an F-key alone. Esc to cancel."],
    ["ar", "hk.cancelled", "أُلغي — سنُبقي الاختصار القديم"],
    ["ar", "support.ok", "وصلتنا رسالتك — سنرد عليك قريبًا."],
  ])("%s %s is byte for byte", (lang, key, text) => {
    expect(Buffer.from(TEXTS[lang][key])).toEqual(Buffer.from(text));
  });
});

describe("translate", () => {
  async function frame(stored, patch = {}) {
    vi.resetModules();
    window.localStorage.clear();
    if (stored) window.localStorage.setItem("tavrine_lang", stored);
    const { TEXTS: texts } = await import("../src/settings/texts.js");
    for (const [lang, entries] of Object.entries(patch)) {
      for (const [key, text] of Object.entries(entries)) {
        if (text === undefined) delete texts[lang][key];
        else texts[lang][key] = text;
      }
    }
    return import("../src/settings/frame.js");
  }

  it.each([
    ["English text", "en", "upd.latest", undefined, "You're on the latest version."],
    ["Arabic text", "ar", "upd.latest", undefined, "لديك أحدث نسخة."],
    ["placeholder filled", "en", "upd.downloading", { v: "2.0.0" }, "Downloading v2.0.0…"],
    ["value converted to text", "ar", "upd.downloading", { v: 3 }, "جاري تنزيل v3…"],
    ["placeholder without a value stays", "en", "upd.downloading", {}, "Downloading v{v}…"],
    ["other names leave it alone", "en", "upd.downloading", { w: "x" }, "Downloading v{v}…"],
    ["a text without placeholders is unchanged", "en", "upd.latest", { v: "9" }, "You're on the latest version."],
    ["a value is taken literally", "en", "upd.downloading", { v: "$&$1" }, "Downloading v$&$1…"],
    ["unknown key is the key itself", "ar", "no.such", undefined, "no.such"],
    ["a name of the object prototype is no key", "en", "constructor", undefined, "constructor"],
  ])("%s", async (_, stored, key, params, expected) => {
    const { translate } = await frame(stored);
    expect(translate(key, params)).toBe(expected);
  });

  it("falls back to English for a key the current language lacks, and fills only the first occurrence", async () => {
    const { translate } = await frame("ar", {
      ar: { "upd.latest": undefined },
      en: { "x.twice": "{n} and {n}" },
    });
    expect(translate("upd.latest")).toBe("You're on the latest version.");
    expect(translate("x.twice", { n: 1 })).toBe("1 and {n}");
  });
});

describe("platform", () => {
  it.each([
    [UA.windows, "windows"],
    [UA.linux, "linux"],
    ["Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:120.0)", "linux"],
    [UA.mac, "mac"],
    ["", "mac"],
  ])("%s is %s", async (ua, expected) => {
    const { platform_of } = await import("../src/settings/frame.js");
    expect(platform_of(ua)).toBe(expected);
  });

  const mac_only = () => [...document.querySelectorAll("[data-mac-only]")];

  it.each([
    ["windows", "none"],
    ["linux", "none"],
    ["mac", ""],
  ])("on %s the three Mac-only elements have display %j", async (platform, display) => {
    await open_settings({ platform });
    expect(mac_only()).toHaveLength(3);
    for (const element of mac_only()) expect(element.style.display).toBe(display);
  });
});

describe("language", () => {
  const texts_shown = () => [...document.querySelectorAll("[data-i18n]")].map((e) => e.textContent);

  it.each([
    [undefined, "en"],
    ["ar", "ar"],
    ["AR", "en"],
    ["fr", "en"],
    [" ar", "en"],
  ])("stored %j gives %s", async (stored, lang) => {
    await open_settings({ stored });
    const root = document.documentElement;
    expect(root.lang).toBe(lang);
    expect(root.dir).toBe(lang === "ar" ? "rtl" : "ltr");
    expect(document.body.classList.contains("lang-ar")).toBe(lang === "ar");
    const active = [...document.querySelectorAll("#lang-seg button.active")].map((b) => b.dataset.lang);
    expect(active).toEqual([lang]);
    expect(texts_shown()).toContain(TEXTS[lang]["card.perms"]);
  });

  it("a switch to Arabic stores it, translates every keyed element, hidden ones too, and refreshes", async () => {
    const shell = await open_settings();
    const from = shell.calls.length;
    document.querySelector('[data-lang="ar"]').click();
    await settle();
    expect(window.localStorage.getItem("tavrine_lang")).toBe("ar");
    expect(document.documentElement.dir).toBe("rtl");
    for (const element of document.querySelectorAll("[data-i18n]")) {
      expect(element.textContent).toBe(TEXTS.ar[element.getAttribute("data-i18n")]);
    }
    // The support card is hidden, and already in Arabic.
    expect($("support-card").style.display).toBe("none");
    expect($("support-card").querySelector(".card-label").textContent).toBe("الدعم والمساعدة");
    // The busy button keeps its spinner.
    expect($("btn-support-send").querySelector(".spinner")).not.toBeNull();
    expect(shell.calls.slice(from).map(trace)).toEqual(["load_config", "request_mic_permission", "hotkey_status"]);
  });

  it("a click on the language already shown stores nothing and runs nothing", async () => {
    const shell = await open_settings({ stored: "ar" });
    window.localStorage.removeItem("tavrine_lang");
    $("mic-desc").textContent = "marker";
    const from = shell.calls.length;
    document.querySelector('[data-lang="ar"]').click();
    await settle();
    expect(window.localStorage.getItem("tavrine_lang")).toBeNull();
    expect($("mic-desc").textContent).toBe("marker");
    expect(shell.calls.length).toBe(from);
  });

  it("a status written before a switch keeps its language; keyed texts follow", async () => {
    const shell = await open_settings();
    shell.on("check_update", () => ({ ok: null }));
    $("btn-check-update").click();
    await settle();
    expect($("update-status").textContent).toBe("You're on the latest version.");
    document.querySelector('[data-lang="ar"]').click();
    await settle();
    expect($("update-status").textContent).toBe("You're on the latest version.");
    expect($("btn-check-update").textContent).toBe("تحقق من التحديثات");
    expect($("mic-desc").textContent).toBe("مسموح");
  });

  it("the switch still works when storage refuses to keep it", async () => {
    await open_settings();
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    document.querySelector('[data-lang="ar"]').click();
    spy.mockRestore();
    expect(document.documentElement.lang).toBe("ar");
  });
});

describe("start-up", () => {
  const calls_since = (shell, from) => shell.calls.slice(from).map(trace);
  const refresh_calls = ["load_config", "hotkey_status"];

  it("translates the page before any card is filled, and checks permissions only after the hotkey refresh", async () => {
    let lang_at_first_call = null;
    const shell = await open_settings({
      stored: "ar",
      setup: (s) => {
        s.hold("hotkey_status");
        const post = window.webkit.messageHandlers.tavrine.postMessage;
        window.webkit.messageHandlers.tavrine.postMessage = (text) => {
          lang_at_first_call ??= document.documentElement.lang;
          return post(text);
        };
      },
    });
    expect(lang_at_first_call).toBe("ar");
    expect(shell.calls.map(trace)).not.toContain("request_mic_permission");
    shell.answer("hotkey_status", { ok: null });
    await settle();
    expect(shell.calls.map(trace)).toContain("request_mic_permission");
  });

  it("a card set-up that fails leaves the frame and the other cards working", async () => {
    const shell = await open_settings({
      setup: () => $("hotkey").remove(),
    });
    expect($("mic-desc").textContent).toBe("Granted");
    expect($("app-version").textContent).toBe("0.1.39");
    document.querySelector('[data-lang="ar"]').click();
    expect(document.documentElement.lang).toBe("ar");
    expect(shell.calls.map(trace)).toContain("request_mic_permission");
  });

  it("a gained focus refreshes the hotkey display; a lost one does not", async () => {
    const shell = await open_settings();
    const focus = shell.calls.find((c) => c.args.event === "tavrine://window-focus");
    expect(focus.args.target).toEqual({ kind: "WebviewWindow", label: "settings" });
    let from = shell.calls.length;
    shell.deliver("tavrine://window-blur", null);
    await settle();
    expect(calls_since(shell, from)).toEqual([]);
    shell.deliver("tavrine://window-focus", null);
    await settle();
    expect(calls_since(shell, from)).toEqual(refresh_calls);
    // The window's own focus event is not listened to as well.
    from = shell.calls.length;
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(calls_since(shell, from)).toEqual([]);
  });

  it("without the shell's focus event, the window's focus event refreshes", async () => {
    const shell = await open_settings({
      setup: (s) =>
        s.on("plugin:event|listen", (args) =>
          args.event === "tavrine://window-blur" ? { err: "not allowed" } : { ok: 7 },
        ),
    });
    // The half-made subscription is taken back.
    expect(shell.calls.map(trace)).toContain('plugin:event|unlisten {"event":"tavrine://window-focus","eventId":7}');
    const from = shell.calls.length;
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(calls_since(shell, from)).toEqual(refresh_calls);
  });

  it("every 15 s while visible, and on becoming visible, the display is refreshed", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    let state = "hidden";
    Object.defineProperty(document, "visibilityState", { get: () => state, configurable: true });
    try {
      const shell = await open_settings();
      let from = shell.calls.length;
      vi.advanceTimersByTime(15000);
      await settle();
      expect(calls_since(shell, from)).toEqual([]);
      state = "visible";
      vi.advanceTimersByTime(14999);
      await settle();
      expect(calls_since(shell, from)).toEqual([]);
      vi.advanceTimersByTime(1);
      await settle();
      expect(calls_since(shell, from)).toEqual(refresh_calls);
      from = shell.calls.length;
      document.dispatchEvent(new Event("visibilitychange"));
      await settle();
      expect(calls_since(shell, from)).toEqual(refresh_calls);
      state = "hidden";
      from = shell.calls.length;
      document.dispatchEvent(new Event("visibilitychange"));
      await settle();
      expect(calls_since(shell, from)).toEqual([]);
    } finally {
      delete document.visibilityState;
    }
  });
});
