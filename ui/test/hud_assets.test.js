// @vitest-environment node
// The faces and the logo in public/: copies of the published packages' files,
// and the logo exactly as tools/make_logo.mjs draws it.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { draw, encode_png } from "../tools/make_logo.mjs";

const ui = resolve(import.meta.dirname, "..");
const read = (p) => readFileSync(resolve(ui, p));

describe("public assets", () => {
  it.each([
    ["inter-regular.woff2", "@fontsource/inter/files/inter-latin-400-normal.woff2"],
    ["inter-medium.woff2", "@fontsource/inter/files/inter-latin-500-normal.woff2"],
    ["poppins-semibold.woff2", "@fontsource/poppins/files/poppins-latin-600-normal.woff2"],
    ["plex-arabic.woff2", "@fontsource/ibm-plex-sans-arabic/files/ibm-plex-sans-arabic-arabic-400-normal.woff2"],
  ])("fonts/%s is the package's %s", (file, source) => {
    const font = read(`public/fonts/${file}`);
    expect(font.subarray(0, 4).toString("latin1")).toBe("wOF2");
    expect(font.equals(read(`node_modules/${source}`))).toBe(true);
  });

  it("logo-mark.png is the drawn mark, 265 × 144 8-bit RGBA", () => {
    const png = read("public/logo-mark.png");
    expect(png.readUInt32BE(16)).toBe(265);
    expect(png.readUInt32BE(20)).toBe(144);
    expect([png[24], png[25]]).toEqual([8, 6]);
    expect(png.equals(encode_png(draw(), 265, 144))).toBe(true);
  });
});
