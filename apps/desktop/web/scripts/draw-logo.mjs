// Draws public/logo.png: the violet open ring with a check mark on a transparent background,
// 550 by 550 pixels. Run it with `node scripts/draw-logo.mjs` after changing the drawing; the
// picture is committed, the build does not redraw it.

import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { coverage, encodePng, openRing, polyline, union } from "./raster.mjs";

const SIZE = 550;
const COLOUR = [0x7f, 0x56, 0xd9];
const STROKE = 46;

// The ring opens towards the top right, where the check mark's long arm runs out through it.
const mark = union(
  openRing(275, 275, 205, STROKE, -72, -8),
  polyline(
    [
      [178, 282],
      [250, 354],
      [468, 136],
    ],
    STROKE,
  ),
);

const pixels = new Uint8Array(SIZE * SIZE * 4);
for (let y = 0; y < SIZE; y++) {
  for (let x = 0; x < SIZE; x++) {
    const alpha = Math.round(255 * coverage(mark, x, y));
    if (alpha === 0) continue; // fully transparent: all four channels stay 0
    const i = (y * SIZE + x) * 4;
    pixels.set(COLOUR, i);
    pixels[i + 3] = alpha;
  }
}

const out = fileURLToPath(new URL("../public/logo.png", import.meta.url));
writeFileSync(out, encodePng(SIZE, SIZE, pixels));
console.log(`wrote ${out}`);
