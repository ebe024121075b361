import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { appStore, DEFAULT_SETTINGS, resetAppStore } from "./store/appStore";
import { captureConsole } from "./test/console";
import { fake, resetFake } from "./test/fakeBridge";
import { ALICE } from "./test/records";
import { Page } from "./root";

vi.mock("./bridge", () => import("./test/fakeBridge"));

beforeEach(() => {
  vi.useFakeTimers();
  resetFake()
    .on("get_settings", () => DEFAULT_SETTINGS)
    .on("init_screen_capture", () => null)
    .on("start_periodic_capture", () => null)
    .on("check_connectivity", () => true)
    .on("get_current_user", () => ALICE)
    .on("check_token_needs_refresh", () => false);
  resetAppStore();
  captureConsole();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const count = (name: string) => fake().calls.filter((c) => c.name === name).length;

describe("the root", () => {
  it("starts the page once, polls while it exists, and stops polling when it goes away", async () => {
    const { unmount, container } = render(<Page />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(fake().calls.slice(0, 5).map((c) => c.name)).toEqual([
      "get_settings",
      "init_screen_capture",
      "start_periodic_capture",
      "check_connectivity",
      "get_current_user",
    ]);
    expect(appStore.getState()).toMatchObject({ user: ALICE, connectionState: "ONLINE_READY", isAuthChecking: false });
    expect(container.querySelector("header")).not.toBeNull();
    expect(container.querySelector("[data-screen=meeting]")).not.toBeNull();

    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(count("check_connectivity")).toBe(2);
    expect(count("get_settings")).toBe(1);

    unmount();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(count("check_connectivity")).toBe(2);
    expect(count("check_token_needs_refresh")).toBe(0); // nobody was signed in when polling began
  });

  it("renders the shell around the screen", () => {
    const { container } = render(<App />);
    const main = container.querySelector("main")!;
    expect(main.firstElementChild!.tagName).toBe("HEADER");
    expect(main.querySelector("[data-testid=content-area] [data-screen=loading]")).not.toBeNull();
  });

  it("takes the collapsed content area out of the keyboard's reach", () => {
    const { container } = render(<App />);
    const area = container.querySelector<HTMLElement>("[data-testid=content-area]")!;
    expect(area.hasAttribute("inert")).toBe(false);
    act(() => appStore.setState({ isCollapsed: true }));
    expect(area.hasAttribute("inert")).toBe(true);
    expect(area.getAttribute("aria-hidden")).toBe("true");
  });
});
