// Draws 32x32.png, the window icon: a white open ring with a check mark on a square that runs
// from blue (top left) to violet (bottom right), 32 by 32 pixels, 8-bit RGBA. Run it with
// `node draw-icon.mjs` after changing the drawing; the picture is committed, the build does not
// redraw it. The drawing is the page's logo scaled down, with strokes thickened to stay legible.

import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { coverage, encodePng, openRing, polyline, union } from "../../web/scripts/raster.mjs";

const SIZE = 32;
const BLUE = [0x25, 0x63, 0xeb];
const VIOLET = [0x7f, 0x56, 0xd9];
const STROKE = 3;

const k = SIZE / 550;
const mark = union(
  openRing(275 * k, 275 * k, 200 * k, STROKE, -72, -8),
  polyline(
    [
      [178 * k, 282 * k],
      [250 * k, 354 * k],
      [462 * k, 142 * k],
    ],
    STROKE,
  ),
);

const pixels = new Uint8Array(SIZE * SIZE * 4);
for (let y = 0; y < SIZE; y++) {
  for (let x = 0; x < SIZE; x++) {
    // Position along the diagonal, 0 at the top-left pixel and 1 at the bottom-right one.
    const t = (x + y) / (2 * (SIZE - 1));
    const cover = coverage(mark, x, y);
    const i = (y * SIZE + x) * 4;
    for (let c = 0; c < 3; c++) {
      const background = BLUE[c] + (VIOLET[c] - BLUE[c]) * t;
      pixels[i + c] = Math.round(background + (255 - background) * cover);
    }
    pixels[i + 3] = 255;
  }
}

const out = fileURLToPath(new URL("./32x32.png", import.meta.url));
writeFileSync(out, encodePng(SIZE, SIZE, pixels));
console.log(`wrote ${out}`);
