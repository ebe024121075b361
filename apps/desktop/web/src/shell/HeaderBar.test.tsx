import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, resetAppStore, type AppStoreState } from "../store/appStore";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE, backendSession } from "../test/records";
import { renderThemed } from "../test/render";
import { formatClock, HeaderBar } from "./HeaderBar";

vi.mock("../bridge", () => import("../test/fakeBridge"));

let consoleLines: ReturnType<typeof captureConsole>;

beforeEach(() => {
  resetFake();
  resetAppStore();
  consoleLines = captureConsole();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const caption = () => screen.getByTestId("status-caption");
const dot = () => screen.getByTestId("status-dot");
const buttons = () => screen.queryAllByRole("button").map((b) => b.getAttribute("aria-label"));

function activeSession(startedAt = new Date().toISOString()) {
  return { id: "s", startedAt, messages: [] };
}

describe("HeaderBar status", () => {
  it.each<[string, Partial<AppStoreState>, string, string, string]>([
    ["ready", { connectionState: "ONLINE_READY" }, "Ready", "#7F56D9", "rgba(255, 255, 255, 0.35)"],
    ["connecting", { connectionState: "CONNECTING" }, "Connecting...", "#fbbf24", "rgba(255, 255, 255, 0.35)"],
    ["offline", { connectionState: "OFFLINE_LOCKED" }, "Offline", "#f87171", "rgba(255, 255, 255, 0.35)"],
    ["starting", { connectionState: "BOOT" }, "Starting...", "#6b7280", "rgba(255, 255, 255, 0.35)"],
    [
      "in a session while offline",
      { connectionState: "OFFLINE_LOCKED", session: activeSession("2026-01-01T10:00:00Z") },
      "Session 00:00",
      "#7F56D9",
      "rgba(255, 255, 255, 0.6)",
    ],
  ])("%s", (_, state, text, colour, textColour) => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-01-01T10:00:00Z"));
    appStore.setState(state);
    renderThemed(<HeaderBar />);
    expect(caption().textContent).toBe(text);
    expect(getComputedStyle(caption()).textTransform).toBe("uppercase");
    expect(getComputedStyle(caption()).color).toBe(textColour);
    expect(dot().getAttribute("data-colour")).toBe(colour);
    expect(getComputedStyle(dot()).boxShadow).toBe(`0 0 8px ${colour}`);
  });

  it("pulses the dot only while connecting", () => {
    appStore.setState({ connectionState: "CONNECTING" });
    renderThemed(<HeaderBar />);
    expect(getComputedStyle(dot()).animation).toContain("pulse 1.5s");
    act(() => appStore.setState({ connectionState: "ONLINE_READY" }));
    expect(getComputedStyle(dot()).animation).toBe("none");
  });

  it("an ended session shows the state again", () => {
    appStore.setState({ connectionState: "ONLINE_READY", session: { ...activeSession(), endedAt: "x" } });
    renderThemed(<HeaderBar />);
    expect(caption().textContent).toBe("Ready");
  });

  it("counts the session's seconds as minutes and seconds", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-01-01T10:00:00Z"));
    appStore.setState({ connectionState: "ONLINE_READY", session: activeSession("2026-01-01T09:58:55Z") });
    renderThemed(<HeaderBar />);
    expect(caption().textContent).toBe("Session 01:05");
    act(() => vi.advanceTimersByTime(1000));
    expect(caption().textContent).toBe("Session 01:06");
  });

  it.each([
    [0, "00:00"],
    [59.9, "00:59"],
    [600, "10:00"],
    [6000, "100:00"],
    [6061, "101:01"],
  ])("formats %s s as %s", (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });

  it("shows the streaming dot while an answer streams", () => {
    appStore.setState({ isStreaming: true });
    renderThemed(<HeaderBar />);
    expect(screen.getByTestId("streaming-dot")).toBeTruthy();
  });
});

describe("HeaderBar controls", () => {
  it.each<[string, Partial<AppStoreState>, string[]]>([
    ["nobody signed in", { connectionState: "ONLINE_READY" }, ["Collapse"]],
    ["ready", { user: ALICE, connectionState: "ONLINE_READY" }, ["Collapse", "Start Session", "Refresh", "Settings"]],
    ["offline", { user: ALICE, connectionState: "OFFLINE_LOCKED" }, ["Collapse", "Settings"]],
    [
      "in a session",
      { user: ALICE, connectionState: "ONLINE_READY", session: activeSession() },
      ["Collapse", "End Session", "Refresh", "Settings"],
    ],
    ["collapsed", { user: ALICE, connectionState: "ONLINE_READY", isCollapsed: true }, ["Expand", "Start Session", "Settings"]],
    ["settings", { user: ALICE, connectionState: "ONLINE_READY", currentView: "settings" }, ["Collapse"]],
    ["session detail", { user: ALICE, connectionState: "ONLINE_READY", currentView: "session-detail" }, ["Collapse", "Settings"]],
  ])("%s", (_, state, expected) => {
    appStore.setState(state);
    renderThemed(<HeaderBar />);
    expect(buttons()).toEqual(expected);
  });

  it("refresh is disabled during a session", () => {
    appStore.setState({ user: ALICE, connectionState: "ONLINE_READY", session: activeSession() });
    renderThemed(<HeaderBar />);
    expect(screen.getByRole("button", { name: "Refresh" })).toHaveProperty("disabled", true);
  });

  it("a failed start shows the notice with the error's message", async () => {
    // The store refuses a start only when nobody is signed in, as after a sign-out in between.
    const startSession = vi.fn().mockRejectedValue(new Error("Please sign in to start a session"));
    appStore.setState({ user: ALICE, connectionState: "ONLINE_READY", startSession });
    renderThemed(<HeaderBar />);
    fireEvent.click(screen.getByRole("button", { name: "Start Session" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Please sign in to start a session");
    expect(screen.getByRole("button", { name: "Start Session" })).toHaveProperty("disabled", false);
  });

  it("the session button replaces an ended session with a new one", async () => {
    fake().on("create_backend_session", () => backendSession("b2"));
    appStore.setState({ user: ALICE, connectionState: "ONLINE_READY", session: { ...activeSession(), endedAt: "x" } });
    renderThemed(<HeaderBar />);
    fireEvent.click(screen.getByRole("button", { name: "Start Session" }));
    await waitFor(() => expect(appStore.getState().backendSessionId).toBe("b2"));
    expect(appStore.getState().session!.endedAt).toBeUndefined();
    expect(appStore.getState().session!.id).not.toBe("s");
  });

  it("ending stops listening first, and ends even when the stop fails", async () => {
    fake().on("stop_deepgram_streaming", () => {
      throw "not streaming";
    });
    appStore.setState({ user: ALICE, connectionState: "ONLINE_READY", session: activeSession(), isListening: true });
    renderThemed(<HeaderBar />);
    fireEvent.click(screen.getByRole("button", { name: "End Session" }));
    await waitFor(() => expect(appStore.getState().session!.endedAt).toEqual(expect.any(String)));
    expect(appStore.getState().isListening).toBe(true);
    expect(consoleLines.texts("error")).toContain("Failed to stop listening:");
  });

  it("ending while listening stops the transcription and then ends", async () => {
    // With a backend session, so that the end's own request shows where it comes.
    let stopDone = false;
    let listeningAtEnd: boolean | null = null;
    fake()
      .on("stop_deepgram_streaming", () => Promise.resolve().then(() => (stopDone = true)))
      .on("end_session_with_summary", () => {
        listeningAtEnd = appStore.getState().isListening;
        return { title: "Call", summary: "Notes" };
      })
      .on("get_session_history", () => ({ sessions: [] }));
    appStore.setState({
      user: ALICE,
      connectionState: "ONLINE_READY",
      session: activeSession(),
      backendSessionId: "b1",
      isListening: true,
    });
    renderThemed(<HeaderBar />);
    fireEvent.click(screen.getByRole("button", { name: "End Session" }));
    await waitFor(() => expect(appStore.getState().session!.endedAt).toEqual(expect.any(String)));
    expect(fake().calls.map((c) => c.name)).toEqual([
      "stop_deepgram_streaming",
      "end_session_with_summary",
      "get_session_history",
    ]);
    expect(stopDone).toBe(true);
    expect(listeningAtEnd).toBe(false);
    expect(appStore.getState().isListening).toBe(false);
  });

  it("settings opens the settings", () => {
    appStore.setState({ user: ALICE, connectionState: "ONLINE_READY" });
    renderThemed(<HeaderBar />);
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(appStore.getState()).toMatchObject({ currentView: "settings", showSettings: true, previousView: "home" });
  });

  it("a press on the bar starts the window move, a press on a button does not", async () => {
    fake().on("plugin:window|start_dragging", () => null);
    appStore.setState({ user: ALICE, connectionState: "ONLINE_READY" });
    renderThemed(<HeaderBar />);
    fireEvent.mouseDown(screen.getByRole("button", { name: "Settings" }).querySelector("svg")!, { button: 0 });
    fireEvent.mouseDown(caption(), { button: 2 });
    const pressed = fireEvent.mouseDown(caption(), { button: 0 });
    expect(pressed).toBe(false); // the default action was suppressed
    await waitFor(() => expect(fake().calls.map((c) => c.name)).toEqual(["plugin:window|start_dragging"]));
  });

  it("a press on the notice or on a tooltip does not move the window", async () => {
    fake().on("plugin:window|start_dragging", () => null);
    const startSession = vi.fn().mockRejectedValue(new Error("Please sign in to start a session"));
    appStore.setState({ user: ALICE, connectionState: "ONLINE_READY", startSession });
    renderThemed(<HeaderBar />);
    fireEvent.click(screen.getByRole("button", { name: "Start Session" }));
    fireEvent.mouseDown(await screen.findByText("Please sign in to start a session"), { button: 0 });
    fireEvent.mouseOver(screen.getByRole("button", { name: "Settings" }));
    fireEvent.mouseDown(await screen.findByRole("tooltip"), { button: 0 });
    await act(async () => undefined);
    expect(fake().calls.map((c) => c.name)).toEqual([]);
  });
});
