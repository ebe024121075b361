import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Page } from "../root";
import { appStore, DEFAULT_SETTINGS, resetAppStore } from "../store/appStore";
import type { AppStoreState as AppState } from "../store/state";
import { seriousViolations } from "../test/axe";
import { captureConsole } from "../test/console";
import { resetFake } from "../test/fakeBridge";
import { ALICE, backendSession } from "../test/records";

vi.mock("../bridge", () => import("../test/fakeBridge"));

let storedSessions: unknown[] = [];

beforeEach(() => {
  resetFake()
    .on("get_settings", () => DEFAULT_SETTINGS)
    .on("init_screen_capture", () => null)
    .on("start_periodic_capture", () => null)
    .on("check_connectivity", () => true)
    .on("get_current_user", () => ALICE)
    .on("check_token_needs_refresh", () => false)
    .on("get_session_history", () => ({ sessions: storedSessions }))
    .on("start_deepgram_streaming", () => null)
    .on("stop_deepgram_streaming", () => null)
    .on("get_google_auth_url", () => ({ url: "http://127.0.0.1:9/auth", state: "s" }))
    .on("plugin:opener|open_url", () => null);
  resetAppStore();
  captureConsole();
});
afterEach(cleanup);

const NOTES = "# Call\n\nWe agreed on **the price**.\n\n- first point\n- second point\n\n1. one\n\n`code` and [a link](https://example.invalid/x)";
const HISTORY = [backendSession("s1", { title: "Weekly sync", durationSecs: 125 }), backendSession("s2")];
const ready = { user: ALICE, connectionState: "ONLINE_READY", isAuthChecking: false } as const;
const live = {
  id: "live",
  startedAt: new Date().toISOString(),
  messages: [
    { id: "m1", timestamp: new Date().toISOString(), role: "user", type: "text", content: "Price?" },
    { id: "m2", timestamp: new Date().toISOString(), role: "assistant", type: "screen-assist", content: "It costs:\n- ten\n- **twenty**" },
    { id: "m3", timestamp: new Date().toISOString(), role: "assistant", type: "suggestion", content: "Say yes.", isStreaming: true },
  ],
} as AppState["session"];

// Each screen the page can show, set up from the store as the page would reach it.
const SCREENS: { name: string; shows: string; state: Partial<AppState>; then?: () => Promise<void> }[] = [
  { name: "loading", shows: "loading", state: { isAuthChecking: true } },
  { name: "sign-in", shows: "login", state: { isAuthChecking: false, user: null, connectionState: "ONLINE_READY" } },
  {
    name: "sign-in, waiting for the browser",
    shows: "login",
    state: { isAuthChecking: false, user: null, connectionState: "ONLINE_READY" },
    then: async () => {
      fireEvent.click(await screen.findByRole("button", { name: /Sign in with Google/ }));
      await screen.findByPlaceholderText("Paste authorization code");
    },
  },
  { name: "offline", shows: "offline", state: { ...ready, connectionState: "OFFLINE_LOCKED", connectionError: "Cannot reach Tavelo servers." } },
  { name: "connecting", shows: "connecting", state: { ...ready, connectionState: "CONNECTING" } },
  { name: "history, empty", shows: "meeting", state: { ...ready } },
  { name: "history with rows and the active session", shows: "meeting", state: { ...ready, sessionHistory: HISTORY, session: live } },
  {
    name: "history, delete dialog",
    shows: "meeting",
    state: { ...ready, sessionHistory: HISTORY },
    then: async () => {
      fireEvent.click((await screen.findAllByRole("button", { name: "Delete" }))[0]!);
      await screen.findByRole("dialog");
    },
  },
  {
    name: "history, rename dialog",
    shows: "meeting",
    state: { ...ready, sessionHistory: HISTORY },
    then: async () => {
      fireEvent.click((await screen.findAllByRole("button", { name: "Rename" }))[0]!);
      await screen.findByRole("dialog");
    },
  },
  {
    name: "meeting, streaming with a transcript",
    shows: "meeting",
    state: {
      ...ready,
      session: live,
      currentView: "chat",
      isListening: true,
      isStreaming: true,
      streamingMessageId: "m3",
      liveTranscript: "You: hello there\nThem: what does it cost?\n",
      interimText: "Them: and when",
    },
  },
  { name: "meeting, saving", shows: "meeting", state: { ...ready, session: live, currentView: "chat", isEndingSession: true } },
  {
    name: "session detail with notes",
    shows: "session-detail",
    state: { ...ready, currentView: "session-detail", selectedSession: backendSession("s1", { title: "Call", summary: NOTES, durationSecs: 3725 }) },
  },
  { name: "session detail without notes", shows: "session-detail", state: { ...ready, currentView: "session-detail", selectedSession: backendSession("s2") } },
  ...["General", "Audio", "Keybinds", "Account"].map((tab) => ({
    name: `settings, ${tab}`,
    shows: "settings",
    state: { ...ready, currentView: "settings" as const, showSettings: true, settings: { ...DEFAULT_SETTINGS, mic_enabled: true, system_audio_enabled: true } },
    then: async () => void fireEvent.click(await screen.findByRole("button", { name: tab })),
  })),
  { name: "collapsed bar", shows: "meeting", state: { ...ready, isCollapsed: true } },
];

describe("axe-core on every screen", () => {
  it.each(SCREENS)("$name: no serious or critical finding", async ({ shows, state, then }) => {
    storedSessions = state.sessionHistory ?? [];
    render(<Page />);
    // Start-up first (it signs Alice in), then the screen's own state.
    await waitFor(() => expect(document.querySelector("[data-screen=meeting]")).not.toBeNull());
    await act(async () => appStore.setState(state));
    await waitFor(() => expect(document.querySelector(`[data-screen="${shows}"]`)).not.toBeNull());
    await then?.();
    expect(await seriousViolations()).toEqual([]);
    // One heading a screen reader can jump to, drawn or not.
    expect(document.querySelectorAll("[data-screen] h1")).toHaveLength(1);
  });
});
