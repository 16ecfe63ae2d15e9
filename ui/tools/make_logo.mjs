// Draws the logo mark, public/logo-mark.png: 29 coral bars on a transparent
// ground whose heights trace a mirrored M, the same wave the HUD and the
// microphone button draw. Run by hand after changing the shape:
//   node tools/make_logo.mjs [out.png]
import { writeFileSync } from "node:fs";
import { resolve } from "node:path";
import { deflateSync } from "node:zlib";

const WIDTH = 265;
const HEIGHT = 144;
const BARS = 29;
const BAR_W = 5;
const GAP = 4;
const CORAL = [0xff, 0x6b, 0x4a];

// Two humps around a dip, symmetric about the middle bar; ends stay low.
export function bar_heights() {
  const hump = (t, c, s) => Math.exp(-((t - c) ** 2) / (2 * s * s));
  const out = [];
  for (let i = 0; i < BARS; i++) {
    const t = i / (BARS - 1);
    const v = 0.14 + 0.86 * Math.max(hump(t, 0.27, 0.12), hump(t, 0.73, 0.12)) + 0.3 * hump(t, 0.5, 0.06);
    out.push(Math.round(Math.min(1, v) * HEIGHT));
  }
  return out;
}

// Coverage of a rounded bar at pixel (x, y), by 4 × 4 supersampling.
function coverage(px, py, left, top, w, h) {
  const r = w / 2;
  let hits = 0;
  for (let sy = 0; sy < 4; sy++) {
    for (let sx = 0; sx < 4; sx++) {
      const x = px + (sx + 0.5) / 4;
      const y = py + (sy + 0.5) / 4;
      if (x < left || x > left + w || y < top || y > top + h) continue;
      const cy = Math.min(Math.max(y, top + r), top + h - r);
      if ((x - (left + r)) ** 2 + (y - cy) ** 2 <= r * r) hits++;
    }
  }
  return hits / 16;
}

export function draw() {
  const rgba = Buffer.alloc(WIDTH * HEIGHT * 4);
  const span = BARS * BAR_W + (BARS - 1) * GAP;
  const x0 = (WIDTH - span) / 2;
  bar_heights().forEach((h, i) => {
    const left = x0 + i * (BAR_W + GAP);
    const top = (HEIGHT - h) / 2;
    for (let y = Math.floor(top); y < Math.ceil(top + h); y++) {
      for (let x = Math.floor(left); x < Math.ceil(left + BAR_W); x++) {
        const a = coverage(x, y, left, top, BAR_W, h);
        if (a === 0) continue;
        const o = (y * WIDTH + x) * 4;
        rgba.set(CORAL, o);
        rgba[o + 3] = Math.round(a * 255);
      }
    }
  });
  return rgba;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// 8-bit RGBA, no interlace, filter 0 on every row.
export function encode_png(rgba, width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc(height * (width * 4 + 1));
  for (let y = 0; y < height; y++) {
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const out = resolve(process.argv[2] ?? resolve(import.meta.dirname, "../public/logo-mark.png"));
  writeFileSync(out, encode_png(draw(), WIDTH, HEIGHT));
  console.log(`wrote ${out}`);
}
