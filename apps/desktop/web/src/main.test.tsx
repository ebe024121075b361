import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { mountPage } from "./root";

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
    expect(body.fontFamily).toContain("-apple-system");
    expect(body.backgroundColor).toBe("rgba(0, 0, 0, 0)");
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
