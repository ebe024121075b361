import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { logUnhandledRejections, mountPage } from "./root";
import { captureConsole } from "./test/console";

// Lets act() wait for React's work when the page mounts itself outside Testing Library.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
  document.head.querySelectorAll("style").forEach((style) => style.remove());
  vi.resetModules();
});

describe("the page's entry script", () => {
  it("mounts the page into the element \"root\" inside the theme and the baseline", async () => {
    document.body.innerHTML = '<div id="elsewhere"></div><div id="root"></div>';

    await act(async () => {
      await import("./main");
    });

    const root = document.getElementById("root")!;
    expect(root.querySelector("main")).not.toBeNull();
    expect(document.getElementById("elsewhere")!.childNodes).toHaveLength(0);

    // The baseline carries the theme onto the body; the background stays see-through so the
    // transparent window shows the desktop wherever the page draws nothing.
    const body = getComputedStyle(document.body);
    expect(body.color).toBe("rgba(255, 255, 255, 0.95)");
    expect(body.fontFamily).toBe("-apple-system, BlinkMacSystemFont, Segoe UI, Inter, sans-serif");
    expect(body.backgroundColor).toBe("rgba(0, 0, 0, 0)");

    // The entry script also logs what no handler caught.
    const consoleLines = captureConsole();
    window.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "lost" }));
    expect(consoleLines.lines).toContainEqual(["error", "Unhandled promise rejection:", "lost"]);
  });
});

describe("a promise rejection that nothing handles", () => {
  it("is logged once, with its reason, however often the log is set up", () => {
    const consoleLines = captureConsole();
    logUnhandledRejections();
    logUnhandledRejections();
    const event = Object.assign(new Event("unhandledrejection", { cancelable: true }), {
      reason: "Command trigger_screen_assist not found",
      promise: Promise.resolve(),
    });
    window.dispatchEvent(event);
    expect(consoleLines.lines.filter((line) => line[1] === "Unhandled promise rejection:")).toEqual([
      ["error", "Unhandled promise rejection:", "Command trigger_screen_assist not found"],
    ]);
  });
});

describe("mountPage", () => {
  it("refuses a document without the element \"root\" with a sentence", () => {
    document.body.innerHTML = '<div id="app"></div>';
    expect(() => mountPage(document)).toThrow(
      'Cannot start the page: the document has no element with the id "root"',
    );
  });
});
