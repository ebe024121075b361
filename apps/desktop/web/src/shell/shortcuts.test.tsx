import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, resetAppStore, type AppStoreState } from "../store/appStore";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE, backendSession } from "../test/records";
import { useGlobalShortcuts } from "./useGlobalShortcuts";
import { QUESTION_FIELD_ATTRIBUTE, useKeyboardShortcuts } from "./useKeyboardShortcuts";

vi.mock("../bridge", () => import("../test/fakeBridge"));

let consoleLines: ReturnType<typeof captureConsole>;

function Hooks() {
  useKeyboardShortcuts();
  useGlobalShortcuts();
  return <input aria-label="question" {...{ [QUESTION_FIELD_ATTRIBUTE]: "" }} />;
}

beforeEach(() => {
  resetFake().on("create_backend_session", () => backendSession("b1"));
  resetAppStore();
  consoleLines = captureConsole();
});
afterEach(cleanup);

const press = (key: string, extra: KeyboardEventInit = {}) =>
  fireEvent.keyDown(window, { key, ctrlKey: true, shiftKey: true, ...extra });

async function mounted(state: Partial<AppStoreState>) {
  appStore.setState(state);
  const view = render(<Hooks />);
  await waitFor(() => expect(fake().listenerCount("toggle-visibility")).toBe(1));
  return view;
}

describe("useKeyboardShortcuts", () => {
  it("Mod+Shift+N starts a session only while ready", async () => {
    await mounted({ user: ALICE, connectionState: "OFFLINE_LOCKED" });
    const refused = press("N");
    expect(refused).toBe(true); // not even the default is suppressed
    await act(async () => undefined);
    expect(appStore.getState().session).toBeNull();
    expect(fake().calls).toEqual([]);

    act(() => appStore.setState({ connectionState: "ONLINE_READY" }));
    expect(press("N", { ctrlKey: false, metaKey: true })).toBe(false);
    await waitFor(() => expect(appStore.getState().backendSessionId).toBe("b1"));
    expect(appStore.getState().currentView).toBe("chat");
  });

  it("Mod+Shift+E ends the active session", async () => {
    await mounted({ user: ALICE, connectionState: "ONLINE_READY", session: { id: "s", startedAt: "t", messages: [] } });
    press("e");
    await waitFor(() => expect(appStore.getState().session!.endedAt).toEqual(expect.any(String)));
  });

  it("Escape closes open settings; Mod+Shift+S toggles them from any view", async () => {
    await mounted({ currentView: "session-detail" });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(appStore.getState().currentView).toBe("session-detail");
    press("S");
    expect(appStore.getState()).toMatchObject({ currentView: "settings", showSettings: true });
    press("S");
    expect(appStore.getState()).toMatchObject({ currentView: "session-detail", showSettings: false });
    press("s");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(appStore.getState()).toMatchObject({ currentView: "session-detail", showSettings: false });
  });

  it("a session started from the settings keeps them open and Escape returns to the earlier view", async () => {
    await mounted({ user: ALICE, connectionState: "ONLINE_READY", currentView: "home" });
    press("s");
    press("n");
    await waitFor(() => expect(appStore.getState().currentView).toBe("chat"));
    expect(appStore.getState()).toMatchObject({ showSettings: true, previousView: "home" });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(appStore.getState().currentView).toBe("home");
  });

  it("other keys are left alone", async () => {
    await mounted({ user: ALICE, connectionState: "ONLINE_READY" });
    expect(press("x")).toBe(true);
    expect(press("n", { shiftKey: false })).toBe(true);
    expect(fireEvent.keyDown(window, { key: "n", shiftKey: true })).toBe(true);
    await act(async () => undefined);
    expect(appStore.getState()).toMatchObject({ session: null, showSettings: false });
  });

  it("Mod+Shift+A puts the keyboard in the question field", async () => {
    const { getByLabelText } = await mounted({ connectionState: "ONLINE_READY" });
    press("a");
    expect(document.activeElement).toBe(getByLabelText("question"));
  });

  it.each<[string, Partial<AppStoreState>]>([
    ["the window is collapsed to the bar", { isCollapsed: true }],
    ["the session is being saved", { isEndingSession: true }],
  ])("Mod+Shift+A leaves the question field alone while %s", async (_, state) => {
    const { getByLabelText } = await mounted({ connectionState: "ONLINE_READY", ...state });
    const event = press("a");
    expect(event).toBe(false);
    expect(document.activeElement).not.toBe(getByLabelText("question"));
  });
});

describe("useGlobalShortcuts", () => {
  it("the assist shortcuts start a session only while ready", async () => {
    await mounted({ user: ALICE, connectionState: "CONNECTING" });
    act(() => fake().emit("screen-assist-triggered", null));
    expect(appStore.getState().session).toBeNull();
    expect(consoleLines.texts("log")).toContain("[useGlobalShortcuts] Not online, ignoring");
    act(() => appStore.setState({ connectionState: "ONLINE_READY" }));
    act(() => fake().emit("suggest-response-triggered", null));
    await waitFor(() => expect(appStore.getState().session).not.toBeNull());
    const first = appStore.getState().session;
    act(() => fake().emit("screen-assist-triggered", null));
    expect(appStore.getState().session).toBe(first); // an active session is kept
  });

  it("clear-session drops the session without ending it and starts another in any state", async () => {
    await mounted({ user: ALICE, connectionState: "OFFLINE_LOCKED", session: { id: "old", startedAt: "t", messages: [] } });
    act(() => fake().emit("clear-session", null));
    await waitFor(() => expect(appStore.getState().backendSessionId).toBe("b1"));
    expect(appStore.getState().session!.id).not.toBe("old");
    expect(fake().calls.map((c) => c.name)).toEqual(["create_backend_session"]);
  });

  it("move-window moves the window; a failure is logged", async () => {
    fake().on("move_window_position", () => {
      throw "Window error: no monitor";
    });
    await mounted({});
    act(() => fake().emit("move-window", "left"));
    await waitFor(() => expect(consoleLines.texts("error")).toContain("Failed to move window:"));
    expect(fake().calls).toEqual([{ name: "move_window_position", args: { position: "left" } }]);
  });

  it("toggle-visibility collapses the window", async () => {
    fake()
      .on("plugin:window|outer_size", () => ({ width: 900, height: 520 }))
      .on("plugin:window|outer_position", () => ({ x: 100, y: 80 }))
      .on("plugin:window|scale_factor", () => 1)
      .on("plugin:window|set_size", () => null)
      .on("plugin:window|set_position", () => null);
    await mounted({});
    act(() => fake().emit("toggle-visibility", null));
    await waitFor(() => expect(appStore.getState().isCollapsed).toBe(true));
    expect(consoleLines.texts("log")).toContain("[useGlobalShortcuts] Toggle collapse triggered");
  });

  it("stops listening when the root goes away", async () => {
    const { unmount } = await mounted({});
    unmount();
    for (const event of ["screen-assist-triggered", "toggle-visibility", "clear-session", "move-window", "suggest-response-triggered"]) {
      expect(fake().listenerCount(event)).toBe(0);
    }
    expect(consoleLines.texts("log")).toContain("[useGlobalShortcuts] Cleaning up listeners");
  });
});
