// The shared faces and the logo as the built front end serves them.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { close_page, dist, near, open_page, read_png, shutdown } from "./harness.mjs";

after(shutdown);

describe("foundations", () => {
  it("serves the four faces and the pages load each of them", async () => {
    const page = await open_page("hud");
    try {
      const faces = await page.evaluate(async () => {
        const specs = ['600 16px "Poppins"', '400 16px "Inter"', '500 16px "Inter"', '400 16px "Plex Arabic"'];
        const samples = ["Tavrine", "Hello", "Hello", "يستمع"];
        const out = [];
        for (let i = 0; i < specs.length; i++) {
          const loaded = await document.fonts.load(specs[i], samples[i]);
          out.push(loaded.map((f) => `${f.family.replaceAll('"', "")} ${f.weight} ${f.status}`).join());
        }
        return out;
      });
      assert.deepEqual(faces, ["Poppins 600 loaded", "Inter 400 loaded", "Inter 500 loaded", "Plex Arabic 400 loaded"]);
    } finally {
      await close_page(page);
    }
  });

  it("ships the logo as 29 coral bars on a transparent ground, mirrored", async () => {
    const { width, height, rgba } = read_png(join(await dist(), "logo-mark.png"));
    assert.deepEqual([width, height], [265, 144]);
    const at = (x, y) => [...rgba.subarray((y * width + x) * 4, (y * width + x) * 4 + 4)];
    for (const [x, y] of [[0, 0], [264, 0], [0, 143], [264, 143], [132, 0]]) assert.equal(at(x, y)[3], 0);

    // Runs of opaque coral along the middle row are the bars.
    const mid = height >> 1;
    const runs = [];
    let start = -1;
    for (let x = 0; x <= width; x++) {
      const solid = x < width && at(x, mid)[3] > 200;
      if (solid && start < 0) start = x;
      if (!solid && start >= 0) {
        runs.push([start, x]);
        start = -1;
      }
    }
    assert.equal(runs.length, 29);
    for (const [a] of runs) assert.ok(near(at(a + 1, mid), [0xff, 0x6b, 0x4a, 255], 2));

    // Each bar's height, column by column; the heights read the same both ways
    // and rise to two peaks around a lower middle.
    const heights = runs.map(([a, b]) => {
      const x = (a + b) >> 1;
      let n = 0;
      for (let y = 0; y < height; y++) if (at(x, y)[3] > 127) n++;
      return n;
    });
    assert.deepEqual(heights, [...heights].reverse());
    const peak = Math.max(...heights);
    const first_peak = heights.indexOf(peak);
    assert.ok(first_peak > 2 && first_peak < 14, `peak at bar ${first_peak + 1}`);
    assert.ok(heights[14] < peak * 0.8 && heights[0] < heights[14], heights.join(" "));
  });
});
