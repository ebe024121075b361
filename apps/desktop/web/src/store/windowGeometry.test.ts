import { beforeEach, describe, expect, it, vi } from "vitest";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { appStore, resetAppStore } from "./appStore";

vi.mock("../bridge", () => import("../test/fakeBridge"));

const KEYS = ["tavelo_expanded_width", "tavelo_expanded_height", "tavelo_expanded_x", "tavelo_expanded_y"];

function windowAt(physical: { width: number; height: number; x: number; y: number }, scale: number) {
  fake()
    .on("plugin:window|outer_size", () => ({ width: physical.width, height: physical.height }))
    .on("plugin:window|outer_position", () => ({ x: physical.x, y: physical.y }))
    .on("plugin:window|scale_factor", () => scale)
    .on("plugin:window|set_size", () => null)
    .on("plugin:window|set_position", () => null);
}

const changes = () =>
  fake()
    .calls.filter((c) => c.name === "plugin:window|set_size" || c.name === "plugin:window|set_position")
    .map((c) => [c.name.slice("plugin:window|".length), c.args]);

const stored = () => KEYS.map((key) => localStorage.getItem(key));

beforeEach(() => {
  resetFake();
  resetAppStore();
  localStorage.clear();
  captureConsole();
});

describe("collapse", () => {
  it.each([
    { scale: 1, physical: { width: 900, height: 520, x: 100, y: 80 } },
    { scale: 2, physical: { width: 1800, height: 1040, x: 200, y: 160 } },
  ])("stores the logical geometry and centres a 440 by 44 bar (scale $scale)", async ({ scale, physical }) => {
    windowAt(physical, scale);
    await appStore.getState().toggleCollapsed();
    expect(stored()).toEqual(["900", "520", "100", "80"]);
    expect(changes()).toEqual([
      ["set_size", { width: 440, height: 44 }],
      ["set_position", { x: 330, y: 80 }],
    ]);
    expect(appStore.getState().isCollapsed).toBe(true);
  });

  it("keeps fractions that halving gives", async () => {
    windowAt({ width: 901, height: 521, x: 3, y: 5 }, 2);
    await appStore.getState().toggleCollapsed();
    expect(stored()).toEqual(["450.5", "260.5", "1.5", "2.5"]);
    expect(changes()[1]).toEqual(["set_position", { x: 1.5 + (450.5 - 440) / 2, y: 2.5 }]);
  });

  it("is marked collapsed before the window changes, and stays so when the change fails", async () => {
    windowAt({ width: 900, height: 520, x: 100, y: 80 }, 1);
    fake().on("plugin:window|set_size", () => {
      expect(appStore.getState().isCollapsed).toBe(true);
      throw "Window error: gone";
    });
    await expect(appStore.getState().toggleCollapsed()).rejects.toBe("Window error: gone");
    expect(appStore.getState().isCollapsed).toBe(true);
  });

  it("changes nothing when the window cannot be read", async () => {
    windowAt({ width: 900, height: 520, x: 100, y: 80 }, 1);
    fake().on("plugin:window|scale_factor", () => {
      throw "no monitor";
    });
    await expect(appStore.getState().toggleCollapsed()).rejects.toBe("no monitor");
    expect(appStore.getState().isCollapsed).toBe(false);
    expect(stored()).toEqual([null, null, null, null]);
    expect(changes()).toEqual([]);
  });
});

describe("expand", () => {
  beforeEach(() => {
    windowAt({ width: 440, height: 44, x: 330, y: 80 }, 1);
    appStore.setState({ isCollapsed: true });
  });

  it("gives back the stored geometry", async () => {
    localStorage.setItem("tavelo_expanded_width", "700");
    localStorage.setItem("tavelo_expanded_height", "400.5");
    localStorage.setItem("tavelo_expanded_x", "12");
    localStorage.setItem("tavelo_expanded_y", "34");
    await appStore.getState().toggleCollapsed();
    expect(changes()).toEqual([
      ["set_size", { width: 700, height: 400.5 }],
      ["set_position", { x: 12, y: 34 }],
    ]);
    expect(appStore.getState().isCollapsed).toBe(false);
  });

  it.each([
    ["nothing stored", {}],
    ["zeros", { tavelo_expanded_width: "0", tavelo_expanded_height: "0", tavelo_expanded_x: "0", tavelo_expanded_y: "0" }],
    ["text that is no number", { tavelo_expanded_width: "wide", tavelo_expanded_height: "", tavelo_expanded_x: "left" }],
  ])("with %s: 900 by 520 where the window is", async (_, values: Record<string, string>) => {
    for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
    await appStore.getState().toggleCollapsed();
    expect(changes()).toEqual([["set_size", { width: 900, height: 520 }]]);
  });

  it.each([
    ["x", "0", "34"],
    ["y", "12", "0"],
  ])("does not restore a position whose %s is 0", async (_, x, y) => {
    localStorage.setItem("tavelo_expanded_width", "800");
    localStorage.setItem("tavelo_expanded_height", "500");
    localStorage.setItem("tavelo_expanded_x", x);
    localStorage.setItem("tavelo_expanded_y", y);
    await appStore.getState().toggleCollapsed();
    expect(changes()).toEqual([["set_size", { width: 800, height: 500 }]]);
  });

  it("stays collapsed until the window has changed", async () => {
    let done!: () => void;
    fake().on("plugin:window|set_size", () => new Promise<void>((resolve) => (done = resolve)));
    const expanding = appStore.getState().toggleCollapsed();
    await Promise.resolve();
    expect(appStore.getState().isCollapsed).toBe(true);
    done();
    await expanding;
    expect(appStore.getState().isCollapsed).toBe(false);
  });

  it("a collapse and an expand in turn come back to the same geometry", async () => {
    appStore.setState({ isCollapsed: false });
    windowAt({ width: 1280, height: 720, x: 64, y: 48 }, 2);
    await appStore.getState().toggleCollapsed();
    fake().calls.length = 0;
    await appStore.getState().toggleCollapsed();
    expect(changes()).toEqual([
      ["set_size", { width: 640, height: 360 }],
      ["set_position", { x: 32, y: 24 }],
    ]);
  });
});
