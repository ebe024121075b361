// A tiny rasteriser and PNG writer for our two pictures (the page's logo and the window icon),
// so that both can be redrawn from source with nothing but Node itself.
//
// Shapes are described by signed distance (negative inside); a pixel's coverage is taken from the
// distance at its centre over a one-pixel ramp, which gives smooth, anti-aliased edges.

import { deflateSync } from "node:zlib";

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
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

/** Encodes 8-bit RGBA pixels (row by row, no padding) as a PNG file. */
export function encodePng(width, height, rgba) {
  if (rgba.length !== width * height * 4) {
    throw new Error(`expected ${width * height * 4} bytes of pixels, got ${rgba.length}`);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // colour type: RGBA
  ihdr[10] = 0; // deflate
  ihdr[11] = 0; // adaptive filtering
  ihdr[12] = 0; // no interlace
  const stride = width * 4;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (stride + 1)] = 0; // filter "none"
    Buffer.from(rgba.buffer, rgba.byteOffset + y * stride, stride).copy(raw, y * (stride + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** Distance from p to the segment a-b. */
function segmentDistance(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

/**
 * A stroked polyline with round caps and joins, `width` wide.
 * Returns the signed distance function of the stroke.
 */
export function polyline(points, width) {
  return (x, y) => {
    let d = Infinity;
    for (let i = 0; i + 1 < points.length; i++) {
      const [ax, ay] = points[i];
      const [bx, by] = points[i + 1];
      d = Math.min(d, segmentDistance(x, y, ax, ay, bx, by));
    }
    return d - width / 2;
  };
}

/**
 * A stroked circle of radius r around (cx, cy) with an opening between the angles `gapFrom` and
 * `gapTo` (degrees, clockwise on screen from the positive x axis, gapFrom < gapTo), round caps.
 */
export function openRing(cx, cy, r, width, gapFrom, gapTo) {
  const rad = (deg) => (deg * Math.PI) / 180;
  const ends = [gapFrom, gapTo].map((deg) => [cx + r * Math.cos(rad(deg)), cy + r * Math.sin(rad(deg))]);
  const normalise = (deg) => ((((deg - gapFrom) % 360) + 360) % 360) + gapFrom;
  return (x, y) => {
    const angle = normalise((Math.atan2(y - cy, x - cx) * 180) / Math.PI);
    if (angle > gapFrom && angle < gapTo) {
      return Math.min(...ends.map(([ex, ey]) => Math.hypot(x - ex, y - ey))) - width / 2;
    }
    return Math.abs(Math.hypot(x - cx, y - cy) - r) - width / 2;
  };
}

/** The union of shapes. */
export function union(...shapes) {
  return (x, y) => Math.min(...shapes.map((shape) => shape(x, y)));
}

/** Coverage in [0, 1] of the pixel whose top-left corner is (x, y). */
export function coverage(shape, x, y) {
  return Math.max(0, Math.min(1, 0.5 - shape(x + 0.5, y + 0.5)));
}
