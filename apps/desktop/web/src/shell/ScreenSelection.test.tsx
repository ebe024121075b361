import { act, cleanup } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, resetAppStore, type AppStoreState } from "../store/appStore";
import { captureConsole } from "../test/console";
import { resetFake } from "../test/fakeBridge";
import { ALICE } from "../test/records";
import { renderThemed } from "../test/render";
import { ScreenSelection } from "./ScreenSelection";

vi.mock("../bridge", () => import("../test/fakeBridge"));

beforeEach(() => {
  resetFake();
  resetAppStore();
  captureConsole();
});
afterEach(cleanup);

const shown = (container: HTMLElement) =>
  Array.from(container.querySelectorAll("[data-screen]")).map((e) => e.getAttribute("data-screen"));

describe("the screen below the header", () => {
  it.each<[string, Partial<AppStoreState>]>([
    ["loading", { isAuthChecking: true, user: ALICE, connectionState: "ONLINE_READY" }],
    ["login", { isAuthChecking: false, user: null, connectionState: "ONLINE_READY" }],
    ["login", { isAuthChecking: false, user: null, connectionState: "OFFLINE_LOCKED" }],
    ["offline", { isAuthChecking: false, user: ALICE, connectionState: "OFFLINE_LOCKED" }],
    ["connecting", { isAuthChecking: false, user: ALICE, connectionState: "BOOT" }],
    ["connecting", { isAuthChecking: false, user: ALICE, connectionState: "CONNECTING" }],
    ["settings", { isAuthChecking: false, user: ALICE, connectionState: "ONLINE_READY", currentView: "settings" }],
    ["session-detail", { isAuthChecking: false, user: ALICE, connectionState: "ONLINE_READY", currentView: "session-detail" }],
    ["meeting", { isAuthChecking: false, user: ALICE, connectionState: "ONLINE_READY", currentView: "home" }],
    ["meeting", { isAuthChecking: false, user: ALICE, connectionState: "ONLINE_READY", currentView: "chat" }],
  ])("is %s for %o", (screen, state) => {
    appStore.setState(state);
    const { container } = renderThemed(<ScreenSelection />);
    expect(shown(container)).toEqual([screen]);
  });

  it("follows every store change", () => {
    appStore.setState({ isAuthChecking: false, user: ALICE, connectionState: "ONLINE_READY" });
    const { container } = renderThemed(<ScreenSelection />);
    expect(shown(container)).toEqual(["meeting"]);
    act(() => appStore.setState({ connectionState: "OFFLINE_LOCKED", connectionError: "Cannot reach Tavelo servers." }));
    expect(shown(container)).toEqual(["offline"]);
    expect(container.textContent).toContain("Cannot reach Tavelo servers.");
    act(() => appStore.setState({ user: null }));
    expect(shown(container)).toEqual(["login"]);
  });
});
