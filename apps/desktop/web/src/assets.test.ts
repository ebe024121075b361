// @vitest-environment node
/// <reference types="node" />
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { decodePng, pixel } from "./test/png";

const read = (path: string) => readFileSync(new URL(path, import.meta.url));

describe("the logo", () => {
  const logo = decodePng(read("../public/logo.png"));

  it("is a 550 by 550 8-bit RGBA picture", () => {
    expect([logo.width, logo.height, logo.bitDepth, logo.colourType]).toEqual([550, 550, 8, 6]);
  });

  it("uses the one violet, with only its opacity varying, on a fully transparent ground", () => {
    let opaque = 0;
    let partial = 0;
    const strays: string[] = [];
    for (let i = 0; i < logo.rgba.length; i += 4) {
      const [r, g, b, a] = logo.rgba.subarray(i, i + 4);
      const expected = a === 0 ? [0, 0, 0] : [0x7f, 0x56, 0xd9];
      if (r !== expected[0] || g !== expected[1] || b !== expected[2]) {
        if (strays.length < 3) strays.push(`pixel ${i / 4}: ${r},${g},${b},${a}`);
      }
      if (a === 255) opaque++;
      else if (a! > 0) partial++;
    }
    expect(strays).toEqual([]);
    expect(opaque).toBeGreaterThan(10_000);
    // Smooth edges: a picture drawn without anti-aliasing has no half-covered pixels.
    expect(partial).toBeGreaterThan(1_000);
  });

  it.each([
    { where: "a corner", x: 2, y: 2, alpha: 0 },
    { where: "the centre, inside the ring", x: 275, y: 275, alpha: 0 },
    { where: "the bottom of the ring", x: 275, y: 480, alpha: 255 },
    { where: "the left of the ring", x: 70, y: 275, alpha: 255 },
    { where: "the opening of the ring at the top right", x: 362, y: 89, alpha: 0 },
    { where: "the foot of the check mark", x: 250, y: 340, alpha: 255 },
  ])("has opacity $alpha at $where", ({ x, y, alpha }) => {
    expect(pixel(logo, x, y)[3]).toBe(alpha);
  });
});

describe("the window icon", () => {
  const icon = decodePng(read("../../config/icons/32x32.png"));

  it("is a 32 by 32 8-bit RGBA picture of 4096 bytes, opaque throughout", () => {
    expect([icon.width, icon.height, icon.bitDepth, icon.colourType]).toEqual([32, 32, 8, 6]);
    expect(icon.rgba).toHaveLength(4096);
    for (let i = 3; i < icon.rgba.length; i += 4) expect(icon.rgba[i]).toBe(255);
  });

  it("runs from blue at the top left to violet at the bottom right", () => {
    const [r0, g0, b0] = pixel(icon, 0, 0);
    const [r1, , b1] = pixel(icon, 31, 31);
    expect(b0).toBeGreaterThan(r0 + 100);
    expect(b0).toBeGreaterThan(g0);
    expect(r1).toBeGreaterThan(r0 + 50);
    expect(b1).toBeGreaterThan(r1);
  });

  it("carries a white mark", () => {
    expect(pixel(icon, 16, 27)).toEqual([255, 255, 255, 255]); // bottom of the ring
    expect(pixel(icon, 16, 16)).not.toEqual([255, 255, 255, 255]); // inside the ring
  });
});
