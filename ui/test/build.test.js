// @vitest-environment node
// The built front end as the native side embeds and serves it: file names, each
// page's module script and preloads, and the module graph.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build } from "vite";

const root = resolve(import.meta.dirname, "..");
let out;
let assets;

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), "tavrine-dist-"));
  await build({ root, configFile: join(root, "vite.config.js"), logLevel: "silent", build: { outDir: out } });
  assets = readdirSync(join(out, "assets"));
}, 60_000);

afterAll(() => rmSync(out, { recursive: true, force: true }));

const MODULES = ["app", "config", "core", "hud", "image", "index", "main", "mic", "settings", "webviewWindow", "window"];

function asset(base, ext = "js") {
  const name = assets.find((f) => f.startsWith(`${base}-`) && f.endsWith(`.${ext}`) &&
    f.length === base.length + 1 + 8 + ext.length + 1);
  if (!name) throw new Error(`no ${base}-<tag>.${ext} among ${assets.join(" ")}`);
  return name;
}

function page(name) {
  return readFileSync(join(out, name), "utf8");
}

function js(base) {
  return readFileSync(join(out, "assets", asset(base)), "utf8");
}

function imports_of(base) {
  return [...js(base).matchAll(/from\s*["']\.\/([A-Za-z]+)-[\w-]{8}\.js["']/g)].map((m) => m[1]);
}

function closure(base, seen = new Set()) {
  for (const dep of imports_of(base)) {
    if (!seen.has(dep)) closure(dep, seen.add(dep));
  }
  return seen;
}

describe("dist", () => {
  it("holds the four pages, the eleven modules and the stylesheet, each name with an eight-character tag", () => {
    expect(readdirSync(out).sort()).toEqual(["assets", "fonts", "hud.html", "index.html", "logo-mark.png", "mic.html", "settings.html"]);
    expect(assets.length).toBe(12);
    for (const base of MODULES) expect(asset(base)).toMatch(/^[A-Za-z]+-[\w-]{8}\.js$/);
    expect(asset("main", "css")).toBeTruthy();
  });

  it.each([
    ["index.html", "main", ["core", "image", "window", "config"]],
    ["hud.html", "hud", ["core", "image", "window"]],
    ["mic.html", "mic", ["core", "image", "window"]],
    ["settings.html", "settings", ["core", "config"]],
  ])("%s loads its script with crossorigin and preloads what it imports", (file, script, preloads) => {
    const html = page(file);
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    expect(scripts).toEqual([`<script type="module" crossorigin src="/assets/${asset(script)}">`]);
    const links = [...html.matchAll(/<link rel="modulepreload" crossorigin href="\/assets\/([A-Za-z]+)-[\w-]{8}\.js">/g)];
    expect(links.map((m) => m[1]).sort()).toEqual([...preloads].sort());
    expect(html.match(/rel="modulepreload"/g)).toHaveLength(preloads.length);
  });

  it.each([
    ["index.html", /<html lang="en">/, /<title>Tavrine<\/title>/, true],
    ["hud.html", /<html>/, null, false],
    ["mic.html", /<html>/, null, false],
    ["settings.html", /<html lang="ar" dir="rtl">/, /<title>Tavrine<\/title>/, true],
  ])("%s has its root element, title and viewport", (file, root_tag, title, viewport) => {
    const html = page(file);
    expect(html).toMatch(root_tag);
    expect(html).toMatch(/<meta charset="utf-8"/i);
    if (title) expect(html).toMatch(title);
    else expect(html).not.toMatch(/<title>/);
    expect(html.includes('<meta name="viewport" content="width=device-width, initial-scale=1.0"')).toBe(viewport);
  });

  it("gives the hidden main page the template stylesheet and an empty dark body", () => {
    const html = page("index.html");
    expect(html).toContain(`<link rel="stylesheet" crossorigin href="/assets/${asset("main", "css")}">`);
    expect(html).toMatch(/<body style="background: #0a0a0a; margin: 0; padding: 0"><\/body>/);
    for (const other of ["hud.html", "mic.html", "settings.html"]) expect(page(other)).not.toMatch(/stylesheet/);
  });

  it.each([
    ["core", []],
    ["image", ["core"]],
    ["window", ["core", "image"]],
    ["webviewWindow", ["core", "image", "window"]],
    ["app", ["core", "image"]],
    ["index", ["core"]],
    ["config", ["core"]],
  ])("module %s reaches exactly %j", (base, deps) => {
    expect([...closure(base)].sort()).toEqual(deps);
  });

  it.each([
    ["core", ["invoke_command", "transform_callback"]],
    ["window", ["listen_event", "emit_event", "current_window"]],
    ["webviewWindow", ["current_webview_window"]],
    ["app", ["package_version"]],
    ["index", ["restart_app"]],
    ["config", ["load", "save"]],
  ])("module %s exports what the pages take from it", (base, names) => {
    const exported = [...js(base).matchAll(/export\s*\{([^}]*)\}/g)]
      .flatMap((m) => m[1].split(","))
      .map((s) => s.trim().split(/\s+as\s+/).at(-1));
    expect(exported).toEqual(expect.arrayContaining(names));
  });
});
