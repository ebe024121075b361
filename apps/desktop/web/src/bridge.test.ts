import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as bridge from "./bridge";
import { FakeNative } from "./test/fakeNative";

let native: FakeNative;
let uninstall: () => void;

beforeEach(() => {
  native = new FakeNative();
  uninstall = native.install();
});

afterEach(() => {
  uninstall();
});

describe("invoke", () => {
  it("passes the name and arguments and resolves with the result", async () => {
    native.on("get_session_history", (args) => ({ sessions: [], echoed: args }));

    const result = await bridge.invoke("get_session_history", { limit: 20, offset: 0 });

    expect(result).toEqual({ sessions: [], echoed: { limit: 20, offset: 0 } });
    expect(native.calls).toEqual([{ name: "get_session_history", args: { limit: 20, offset: 0 } }]);
  });

  it("sends an empty object for a command without arguments", async () => {
    native.on("get_settings", () => null);

    await bridge.invoke("get_settings");

    expect(native.calls).toEqual([{ name: "get_settings", args: {} }]);
  });

  it("resolves with null when the command returns nothing", async () => {
    native.on("stop_deepgram_streaming", () => null);
    await expect(bridge.invoke("stop_deepgram_streaming")).resolves.toBeNull();
  });

  it("rejects with the command's error text unchanged", async () => {
    native.on("ask_question_streaming", () => {
      throw "Cannot ask question: not online and ready";
    });

    await expect(bridge.invoke("ask_question_streaming", { query: "q" })).rejects.toBe(
      "Cannot ask question: not online and ready",
    );
  });

  it.each([
    ["an Error", new Error("socket closed"), "socket closed"],
    ["a record", { code: 7 }, '{"code":7}'],
    ["a number", 42, "42"],
    ["undefined", undefined, "undefined"],
  ])("turns a rejection with %s into a text", async (_kind, reason, text) => {
    window.__TAVELO__ = {
      invoke: () => Promise.reject(reason),
      listen: native.listen.bind(native),
    };
    await expect(bridge.invoke("get_settings")).rejects.toBe(text);
  });

  it("rejects, rather than throws, when the native call throws at once", async () => {
    window.__TAVELO__ = {
      invoke: () => {
        throw new Error("bridge torn down");
      },
      listen: native.listen.bind(native),
    };
    const pending = bridge.invoke("get_settings");
    expect(pending).toBeInstanceOf(Promise);
    await expect(pending).rejects.toBe("bridge torn down");
  });
});

describe("listen", () => {
  it("delivers the event name and payload until unlistened", async () => {
    const seen: unknown[] = [];
    const unlisten = await bridge.listen<string>("llm-chunk", (message) => seen.push(message));

    native.emit("llm-chunk", "Hel");
    native.emit("llm-done", null);
    native.emit("llm-chunk", "lo");
    unlisten();
    native.emit("llm-chunk", "late");

    expect(seen).toEqual([
      { event: "llm-chunk", payload: "Hel" },
      { event: "llm-chunk", payload: "lo" },
    ]);
    expect(native.listenerCount("llm-chunk")).toBe(0);
  });

  it("stops only its own subscription, and only once", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const unlistenFirst = await bridge.listen("move-window", first);
    await bridge.listen("move-window", second);

    unlistenFirst();
    unlistenFirst();
    native.emit("move-window", "left");

    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith({ event: "move-window", payload: "left" });
    expect(native.stopped).toEqual(["move-window"]);
  });

  it("rejects with the native error text when subscribing fails", async () => {
    window.__TAVELO__ = {
      invoke: native.invoke.bind(native),
      listen: () => Promise.reject("Command plugin:event|listen not allowed by ACL"),
    };
    await expect(bridge.listen("toggle-visibility", () => {})).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
  });

  it("rejects when the native side hands back no stop function", async () => {
    window.__TAVELO__ = {
      invoke: native.invoke.bind(native),
      listen: () => Promise.resolve(17 as unknown as () => void),
    };
    await expect(bridge.listen("clear-session", () => {})).rejects.toBe(
      "Cannot listen to clear-session: the native side gave no way to stop listening",
    );
  });
});

describe("shell facilities", () => {
  it("opens an address through the URL opener", async () => {
    native.on("plugin:opener|open_url", () => null);

    await bridge.open("https://example.test/help");

    expect(native.calls).toEqual([
      { name: "plugin:opener|open_url", args: { url: "https://example.test/help" } },
    ]);
  });

  it("passes on a refusal of the opener", async () => {
    native.on("plugin:opener|open_url", () => {
      throw "Failed to open URL: no handler";
    });
    await expect(bridge.open("https://example.test")).rejects.toBe("Failed to open URL: no handler");
  });

  it.each([
    {
      call: () => bridge.outerSize(),
      name: "plugin:window|outer_size",
      args: {},
      answer: { width: 1800, height: 1040 },
      result: { width: 1800, height: 1040 },
    },
    {
      call: () => bridge.outerPosition(),
      name: "plugin:window|outer_position",
      args: {},
      answer: { x: -200, y: 160 },
      result: { x: -200, y: 160 },
    },
    {
      call: () => bridge.scaleFactor(),
      name: "plugin:window|scale_factor",
      args: {},
      answer: 2,
      result: 2,
    },
    {
      call: () => bridge.setSize({ width: 440, height: 44 }),
      name: "plugin:window|set_size",
      args: { width: 440, height: 44 },
      answer: null,
      result: undefined,
    },
    {
      call: () => bridge.setPosition({ x: 330, y: 80 }),
      name: "plugin:window|set_position",
      args: { x: 330, y: 80 },
      answer: null,
      result: undefined,
    },
    {
      call: () => bridge.startDragging(),
      name: "plugin:window|start_dragging",
      args: {},
      answer: null,
      result: undefined,
    },
  ])("$name sends $args", async ({ call, name, args, answer, result }) => {
    native.on(name, () => answer);

    await expect(call()).resolves.toEqual(result);
    expect(native.calls).toEqual([{ name, args }]);
  });

  it("keeps only the fields it promises from a size or position", async () => {
    native.on("plugin:window|outer_size", () => ({ width: 900, height: 520, type: "Physical" }));
    await expect(bridge.outerSize()).resolves.toStrictEqual({ width: 900, height: 520 });
  });

  it.each([
    ["outer_size", () => bridge.outerSize(), { width: 900 }],
    ["outer_size", () => bridge.outerSize(), null],
    ["outer_position", () => bridge.outerPosition(), { x: "10", y: 20 }],
    ["scale_factor", () => bridge.scaleFactor(), 0],
    ["scale_factor", () => bridge.scaleFactor(), "2"],
  ])("rejects a malformed %s result %j with a sentence", async (operation, call, answer) => {
    native.on(`plugin:window|${operation}`, () => answer);
    await expect(call()).rejects.toBe(
      `The window operation ${operation} gave an unexpected result: ${JSON.stringify(answer)}`,
    );
  });
});

describe("without the native interface", () => {
  beforeEach(() => {
    uninstall();
  });

  const missing = "the native interface window.__TAVELO__ is not installed";

  it.each([
    ["invoke", () => bridge.invoke("get_settings"), `Cannot call get_settings: ${missing}`],
    ["open", () => bridge.open("https://example.test"), `Cannot call plugin:opener|open_url: ${missing}`],
    ["outerSize", () => bridge.outerSize(), `Cannot call plugin:window|outer_size: ${missing}`],
    ["setSize", () => bridge.setSize({ width: 1, height: 1 }), `Cannot call plugin:window|set_size: ${missing}`],
    ["startDragging", () => bridge.startDragging(), `Cannot call plugin:window|start_dragging: ${missing}`],
    ["listen", () => bridge.listen("llm-done", () => {}), `Cannot listen to llm-done: ${missing}`],
  ])("%s rejects with a clear text", async (_name, call, text) => {
    await expect(call()).rejects.toBe(text);
  });

  it("treats an incomplete global as missing", async () => {
    (window as unknown as { __TAVELO__: unknown }).__TAVELO__ = { invoke: native.invoke.bind(native) };
    await expect(bridge.listen("llm-done", () => {})).rejects.toBe(`Cannot listen to llm-done: ${missing}`);
    await expect(bridge.invoke("get_settings")).rejects.toBe(`Cannot call get_settings: ${missing}`);
    expect(native.calls).toEqual([]);
  });

  it("picks up an interface installed after the page's script loaded", async () => {
    await expect(bridge.invoke("get_settings")).rejects.toBe(`Cannot call get_settings: ${missing}`);

    native.on("get_settings", () => ({ mic_enabled: true }));
    uninstall = native.install();

    await expect(bridge.invoke("get_settings")).resolves.toEqual({ mic_enabled: true });
  });
});
