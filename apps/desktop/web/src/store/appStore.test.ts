import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { captureConsole, settle } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE, backendSession } from "../test/records";
import { appStore, DEFAULT_SETTINGS, resetAppStore, type AppStore, type AppStoreState } from "./appStore";
import type { LocalSession } from "./types";

vi.mock("../bridge", () => import("../test/fakeBridge"));

const store = () => appStore.getState();
// Settings as the native side reported them, with its backend address.
const LOADED = { ...DEFAULT_SETTINGS, backend_url: "http://127.0.0.1:9" };
const fail = (text: string) => () => {
  throw text;
};
const names = () => fake().calls.map((c) => c.name);

let consoleLines: ReturnType<typeof captureConsole>;

beforeEach(() => {
  resetFake();
  resetAppStore();
  consoleLines = captureConsole();
});

afterEach(() => {
  vi.useRealTimers();
});

function activeSession(messages: LocalSession["messages"] = []): LocalSession {
  return { id: "local1", startedAt: "2026-01-01T10:00:00.000Z", messages };
}

interface Row {
  name: string;
  given?: Partial<AppStoreState>;
  answers: Record<string, (args: Record<string, unknown>) => unknown>;
  run: (s: AppStore) => unknown;
  calls: [string, Record<string, unknown>][];
  then: Partial<AppStoreState>;
  line?: ["log" | "warn" | "error", string];
  // What the operation returns, or the text it fails with.
  returns?: unknown;
  rejects?: string;
}

const ROWS: Row[] = [
  {
    name: "checkConnectivity reachable",
    answers: { check_connectivity: () => true },
    run: (s) => s.checkConnectivity(),
    calls: [["check_connectivity", {}]],
    then: { connectionState: "BOOT", connectionError: null },
    returns: true,
  },
  {
    name: "checkConnectivity unreachable",
    answers: { check_connectivity: () => false },
    run: (s) => s.checkConnectivity(),
    calls: [["check_connectivity", {}]],
    then: { connectionState: "OFFLINE_LOCKED", connectionError: "Cannot reach Tavelo servers." },
    returns: false,
  },
  {
    name: "checkConnectivity failing",
    answers: { check_connectivity: fail("no client") },
    run: (s) => s.checkConnectivity(),
    calls: [["check_connectivity", {}]],
    then: { connectionState: "OFFLINE_LOCKED", connectionError: "Cannot reach Tavelo servers." },
    line: ["error", "Connectivity check failed:"],
    returns: false,
  },
  {
    name: "stopMeeting",
    given: { meeting: { is_active: true, started_at: "x", transcript_length: 9 } },
    answers: { stop_meeting: () => null },
    run: (s) => s.stopMeeting(),
    calls: [["stop_meeting", {}]],
    then: { meeting: { is_active: false, transcript_length: 0 } },
  },
  {
    name: "stopMeeting failing",
    given: { meeting: { is_active: true, started_at: "x", transcript_length: 9 } },
    answers: { stop_meeting: fail("nope") },
    run: (s) => s.stopMeeting(),
    calls: [["stop_meeting", {}]],
    then: { meeting: { is_active: true, started_at: "x", transcript_length: 9 } },
    line: ["error", "Failed to stop meeting:"],
    rejects: "nope",
  },
  {
    name: "startMeeting failing",
    answers: { start_meeting: fail("Cannot start meeting: not online and ready") },
    run: (s) => s.startMeeting(),
    calls: [["start_meeting", {}]],
    then: { meeting: { is_active: false, transcript_length: 0 } },
    line: ["error", "Failed to start meeting:"],
    rejects: "Cannot start meeting: not online and ready",
  },
  {
    name: "askQuestion",
    given: { authToken: "bearer-1", lastAnswer: "old" },
    answers: { ask_question: () => ({ answer: "Forty-two" }) },
    run: (s) => s.askQuestion("why?"),
    calls: [["ask_question", { authToken: "bearer-1", query: "why?", summary: null, transcript: null }]],
    then: { lastAnswer: "Forty-two", isAskLoading: false },
    returns: "Forty-two",
  },
  {
    name: "askQuestion failing",
    given: { lastAnswer: "old" },
    answers: { ask_question: fail("Cannot ask question: not online and ready") },
    run: (s) => s.askQuestion("why?"),
    calls: [["ask_question", { authToken: "", query: "why?", summary: null, transcript: null }]],
    then: { lastAnswer: null, isAskLoading: false },
    line: ["error", "Ask question failed:"],
    rejects: "Cannot ask question: not online and ready",
  },
  {
    name: "updateSettings sends all six fields",
    given: { settings: LOADED },
    answers: { update_settings: () => null },
    run: (s) => s.updateSettings({ mic_gain: 1.5 }),
    calls: [["update_settings", { settings: { ...LOADED, mic_gain: 1.5 } }]],
    then: { settings: { ...LOADED, mic_gain: 1.5 } },
  },
  {
    name: "updateSettings failing",
    given: { settings: LOADED },
    answers: { update_settings: fail("invalid type") },
    run: (s) => s.updateSettings({ mic_enabled: false }),
    calls: [["update_settings", { settings: { ...LOADED, mic_enabled: false } }]],
    then: { settings: LOADED },
    line: ["error", "Failed to update settings:"],
    rejects: "invalid type",
  },
  {
    name: "initScreenCapture",
    answers: { init_screen_capture: () => null, start_periodic_capture: () => null },
    run: (s) => s.initScreenCapture(),
    calls: [
      ["init_screen_capture", {}],
      ["start_periodic_capture", {}],
    ],
    then: { isScreenCaptureActive: true },
    line: ["log", "[appStore] Periodic screen capture started"],
  },
  {
    name: "initScreenCapture whose first step fails",
    answers: { init_screen_capture: fail("no display"), start_periodic_capture: () => null },
    run: (s) => s.initScreenCapture(),
    calls: [["init_screen_capture", {}]],
    then: { isScreenCaptureActive: false },
    line: ["error", "[appStore] Failed to initialize screen capture:"],
  },
  {
    name: "initScreenCapture whose second step fails",
    answers: { init_screen_capture: () => null, start_periodic_capture: fail("busy") },
    run: (s) => s.initScreenCapture(),
    calls: [
      ["init_screen_capture", {}],
      ["start_periodic_capture", {}],
    ],
    then: { isScreenCaptureActive: false },
    line: ["error", "[appStore] Failed to initialize screen capture:"],
  },
  {
    name: "checkAuth with a user",
    answers: { get_current_user: () => ALICE },
    run: (s) => s.checkAuth(),
    calls: [["get_current_user", {}]],
    then: { user: ALICE },
    returns: ALICE,
  },
  {
    name: "checkAuth with nobody signed in",
    given: { user: ALICE },
    answers: { get_current_user: () => null },
    run: (s) => s.checkAuth(),
    calls: [["get_current_user", {}]],
    then: { user: null },
    returns: null,
  },
  {
    name: "checkAuth failing",
    given: { user: ALICE },
    answers: { get_current_user: fail("Failed to verify user: timeout") },
    run: (s) => s.checkAuth(),
    calls: [["get_current_user", {}]],
    then: { user: null },
    line: ["error", "Failed to check auth:"],
    returns: null,
  },
  {
    name: "signOut",
    given: { user: ALICE, connectionState: "ONLINE_READY", session: activeSession(), backendSessionId: "b1" },
    answers: { sign_out: () => null },
    run: (s) => s.signOut(),
    calls: [["sign_out", {}]],
    then: { user: null, connectionState: "BOOT", session: null, backendSessionId: null },
    line: ["log", "[appStore] User signed out"],
  },
  {
    name: "signOut failing",
    given: { user: ALICE, connectionState: "ONLINE_READY", backendSessionId: "b1" },
    answers: { sign_out: fail("Keychain error: locked") },
    run: (s) => s.signOut(),
    calls: [["sign_out", {}]],
    then: { user: ALICE, connectionState: "ONLINE_READY", backendSessionId: "b1" },
    line: ["error", "Failed to sign out:"],
  },
  {
    name: "checkTokenNeedsRefresh",
    answers: { check_token_needs_refresh: () => false },
    run: (s) => s.checkTokenNeedsRefresh(),
    calls: [["check_token_needs_refresh", {}]],
    then: {},
    returns: false,
  },
  {
    name: "checkTokenNeedsRefresh failing counts as due",
    answers: { check_token_needs_refresh: fail("broken") },
    run: (s) => s.checkTokenNeedsRefresh(),
    calls: [["check_token_needs_refresh", {}]],
    then: {},
    line: ["error", "[appStore] Failed to check token expiry:"],
    returns: true,
  },
  {
    name: "refreshToken",
    given: { user: { ...ALICE, name: "Old" } },
    answers: { refresh_auth_token: () => ALICE },
    run: (s) => s.refreshToken(),
    calls: [["refresh_auth_token", {}]],
    then: { user: ALICE },
    line: ["log", "[appStore] Token refreshed successfully"],
    returns: true,
  },
  {
    name: "refreshToken failing signs out",
    given: { user: ALICE },
    answers: { refresh_auth_token: fail("Token refresh failed: 401") },
    run: (s) => s.refreshToken(),
    calls: [["refresh_auth_token", {}]],
    then: { user: null },
    line: ["error", "[appStore] Failed to refresh token:"],
    returns: false,
  },
  {
    name: "ensureValidToken",
    given: { user: ALICE },
    answers: { ensure_valid_token: () => "fresh-token" },
    run: (s) => s.ensureValidToken(),
    calls: [["ensure_valid_token", {}]],
    then: { user: ALICE, authToken: "" },
    returns: true,
  },
  {
    name: "ensureValidToken failing signs out",
    given: { user: ALICE },
    answers: { ensure_valid_token: fail("No auth token found. Please sign in.") },
    run: (s) => s.ensureValidToken(),
    calls: [["ensure_valid_token", {}]],
    then: { user: null },
    line: ["error", "[appStore] Failed to ensure valid token:"],
    returns: false,
  },
  {
    name: "createBackendSession",
    answers: { create_backend_session: () => backendSession("b7") },
    run: (s) => s.createBackendSession(),
    calls: [["create_backend_session", { deviceInfo: "Tavelo Desktop (macOS)" }]],
    then: { backendSessionId: "b7" },
    line: ["log", "[appStore] Backend session created:"],
  },
  {
    name: "createBackendSession failing",
    answers: { create_backend_session: fail("Failed to create session: 500") },
    run: (s) => s.createBackendSession(),
    calls: [["create_backend_session", { deviceInfo: "Tavelo Desktop (macOS)" }]],
    then: { backendSessionId: null },
    line: ["error", "[appStore] Failed to create backend session:"],
    rejects: "Failed to create session: 500",
  },
  {
    name: "updateBackendSession counts 1 when given 0",
    given: { backendSessionId: "b1" },
    answers: { update_backend_session: () => null },
    run: (s) => s.updateBackendSession(0),
    calls: [["update_backend_session", { sessionId: "b1", incrementMessageCount: 1, endSession: false }]],
    then: { backendSessionId: "b1" },
  },
  {
    name: "updateBackendSession with a count",
    given: { backendSessionId: "b1" },
    answers: { update_backend_session: () => null },
    run: (s) => s.updateBackendSession(3),
    calls: [["update_backend_session", { sessionId: "b1", incrementMessageCount: 3, endSession: false }]],
    then: {},
  },
  {
    name: "updateBackendSession failing does not fail",
    given: { backendSessionId: "b1" },
    answers: { update_backend_session: fail("gone") },
    run: (s) => s.updateBackendSession(),
    calls: [["update_backend_session", { sessionId: "b1", incrementMessageCount: 1, endSession: false }]],
    then: { backendSessionId: "b1" },
    line: ["error", "Failed to update backend session:"],
  },
  {
    name: "updateBackendSession without a backend session",
    answers: { update_backend_session: () => null },
    run: (s) => s.updateBackendSession(2),
    calls: [],
    then: {},
  },
  {
    name: "endBackendSession",
    given: { backendSessionId: "b1" },
    answers: { end_backend_session: () => null },
    run: (s) => s.endBackendSession(),
    calls: [["end_backend_session", { sessionId: "b1" }]],
    then: { backendSessionId: null },
    line: ["log", "[appStore] Backend session ended"],
  },
  {
    name: "endBackendSession failing does not fail",
    given: { backendSessionId: "b1" },
    answers: { end_backend_session: fail("gone") },
    run: (s) => s.endBackendSession(),
    calls: [["end_backend_session", { sessionId: "b1" }]],
    then: { backendSessionId: "b1" },
    line: ["error", "Failed to end backend session:"],
  },
  {
    name: "endBackendSession without a backend session",
    answers: { end_backend_session: () => null },
    run: (s) => s.endBackendSession(),
    calls: [],
    then: {},
  },
  {
    name: "fetchSessionHistory asks for the first page by default",
    answers: {
      get_session_history: () => ({
        sessions: [backendSession("s1", { title: "Standup", summary: "abc" }), backendSession("s2")],
        total: 2,
        limit: 20,
        offset: 0,
      }),
    },
    run: (s) => s.fetchSessionHistory(),
    calls: [["get_session_history", { limit: 20, offset: 0 }]],
    then: {
      sessionHistory: [backendSession("s1", { title: "Standup", summary: "abc" }), backendSession("s2")],
      isLoadingHistory: false,
    },
    line: ["log", '[appStore] Session 0: title="Standup", hasSummary=true, summaryLength=3'],
  },
  {
    name: "fetchSessionHistory failing keeps the list",
    given: { sessionHistory: [backendSession("s9")] },
    answers: { get_session_history: fail("Failed to fetch sessions: 500") },
    run: (s) => s.fetchSessionHistory(5, 10),
    calls: [["get_session_history", { limit: 5, offset: 10 }]],
    then: { sessionHistory: [backendSession("s9")], isLoadingHistory: false },
    line: ["error", "Failed to fetch session history:"],
  },
  {
    name: "renameSession",
    given: { sessionHistory: [backendSession("s1"), backendSession("s2")], selectedSession: backendSession("s2") },
    answers: { rename_session: () => backendSession("s2", { title: "Renamed" }) },
    run: (s) => s.renameSession("s2", "Renamed"),
    calls: [["rename_session", { sessionId: "s2", title: "Renamed" }]],
    then: {
      sessionHistory: [backendSession("s1"), backendSession("s2", { title: "Renamed" })],
      selectedSession: backendSession("s2", { title: "Renamed" }),
    },
    line: ["log", "[appStore] Session renamed:"],
  },
  {
    name: "renameSession failing",
    given: { sessionHistory: [backendSession("s1")] },
    answers: { rename_session: fail("Failed to rename session: 404") },
    run: (s) => s.renameSession("s1", "X"),
    calls: [["rename_session", { sessionId: "s1", title: "X" }]],
    then: { sessionHistory: [backendSession("s1")] },
    line: ["error", "Failed to rename session:"],
    rejects: "Failed to rename session: 404",
  },
  {
    name: "deleteSession",
    given: { sessionHistory: [backendSession("s1"), backendSession("s2")], selectedSession: backendSession("s1") },
    answers: { delete_session: () => null },
    run: (s) => s.deleteSession("s1"),
    calls: [["delete_session", { sessionId: "s1" }]],
    then: { sessionHistory: [backendSession("s2")], selectedSession: null },
    line: ["log", "[appStore] Session deleted:"],
  },
  {
    name: "deleteSession failing",
    given: { sessionHistory: [backendSession("s1")], selectedSession: backendSession("s1") },
    answers: { delete_session: fail("Failed to delete session: 500") },
    run: (s) => s.deleteSession("s1"),
    calls: [["delete_session", { sessionId: "s1" }]],
    then: { sessionHistory: [backendSession("s1")], selectedSession: backendSession("s1") },
    line: ["error", "Failed to delete session:"],
    rejects: "Failed to delete session: 500",
  },
];

describe("store operations that call the native side", () => {
  it.each(ROWS.map((row) => [row.name, row] as const))("%s", async (_, row) => {
    appStore.setState(row.given ?? {});
    for (const [name, answer] of Object.entries(row.answers)) fake().on(name, answer);

    const outcome = Promise.resolve().then(() => row.run(store()));
    if (row.rejects !== undefined) {
      await expect(outcome).rejects.toBe(row.rejects);
    } else {
      const value = await outcome;
      if ("returns" in row) expect(value).toEqual(row.returns);
    }

    expect(fake().calls.map((c) => [c.name, c.args])).toEqual(row.calls);
    expect(store()).toMatchObject(row.then);
    if (row.line) {
      const [level, text] = row.line;
      expect(consoleLines.texts(level)).toContain(text);
    }
  });

  it("startMeeting records the meeting as active from now", async () => {
    fake().on("start_meeting", () => null);
    await store().startMeeting();
    const meeting = store().meeting;
    expect(meeting.is_active).toBe(true);
    expect(meeting.transcript_length).toBe(0);
    expect(Math.abs(Date.parse(meeting.started_at!) - Date.now())).toBeLessThan(60_000);
  });

  it("askQuestion shows loading while it waits and clears the last answer", async () => {
    let answer!: (value: unknown) => void;
    fake().on("ask_question", () => new Promise((resolve) => (answer = resolve)));
    appStore.setState({ lastAnswer: "old" });
    const asking = store().askQuestion("q");
    expect(store()).toMatchObject({ isAskLoading: true, lastAnswer: null });
    answer({ answer: "new" });
    await asking;
    expect(store().isAskLoading).toBe(false);
  });

  it("fetchSessionHistory logs the count and one line per session", async () => {
    fake().on("get_session_history", () => ({
      sessions: [backendSession("a", { title: "One", summary: "12345" }), backendSession("b")],
    }));
    await store().fetchSessionHistory();
    const logs = consoleLines.lines.filter((l) => l[0] === "log");
    expect(logs).toEqual([
      ["log", "[appStore] Fetched session history:", 2],
      ["log", '[appStore] Session 0: title="One", hasSummary=true, summaryLength=5'],
      ["log", '[appStore] Session 1: title="", hasSummary=false, summaryLength=0'],
    ]);
  });

  it("setShowHistory fetches the history only when opened", async () => {
    fake().on("get_session_history", () => ({ sessions: [] }));
    store().setShowHistory(false);
    expect(names()).toEqual([]);
    store().setShowHistory(true);
    await settle();
    expect(store().showHistory).toBe(true);
    expect(fake().calls).toEqual([{ name: "get_session_history", args: { limit: 20, offset: 0 } }]);
  });
});

describe("start-up", () => {
  function answerStartUp(reachable: boolean, user: typeof ALICE | null) {
    fake()
      .on("get_settings", () => ({ ...DEFAULT_SETTINGS, backend_url: "http://127.0.0.1:9" }))
      .on("init_screen_capture", () => null)
      .on("start_periodic_capture", () => null)
      .on("check_connectivity", () => reachable)
      .on("get_current_user", () => user);
  }

  it("offline: ends the loading without asking for the user", async () => {
    answerStartUp(false, ALICE);
    const starting = store().initializeApp();
    expect(store()).toMatchObject({ connectionState: "CONNECTING", isAuthChecking: true });
    await starting;
    expect(names()).toEqual(["get_settings", "init_screen_capture", "start_periodic_capture", "check_connectivity"]);
    expect(store()).toMatchObject({
      connectionState: "OFFLINE_LOCKED",
      connectionError: "Cannot reach Tavelo servers.",
      isAuthChecking: false,
      user: null,
    });
    expect(store().settings.backend_url).toBe("http://127.0.0.1:9");
  });

  it("online without a user: ready, and nobody signed in", async () => {
    answerStartUp(true, null);
    await store().initializeApp();
    expect(names()).toEqual([
      "get_settings",
      "init_screen_capture",
      "start_periodic_capture",
      "check_connectivity",
      "get_current_user",
    ]);
    expect(store()).toMatchObject({ connectionState: "ONLINE_READY", isAuthChecking: false, user: null });
    expect(consoleLines.texts("log")).not.toContain("[appStore] User authenticated:");
  });

  it("online with a user: ready with the user, whose address is logged", async () => {
    answerStartUp(true, ALICE);
    await store().initializeApp();
    expect(store()).toMatchObject({ connectionState: "ONLINE_READY", isAuthChecking: false, user: ALICE });
    expect(consoleLines.lines).toContainEqual(["log", "[appStore] User authenticated:", ALICE.email]);
  });

  it("keeps the built-in settings when they cannot be loaded, and goes on", async () => {
    answerStartUp(true, null);
    fake().on("get_settings", fail("Command get_settings not found"));
    fake().on("init_screen_capture", fail("Command init_screen_capture not found"));
    await store().initializeApp();
    expect(store().settings).toEqual(DEFAULT_SETTINGS);
    expect(consoleLines.texts("error")).toEqual([
      "Failed to load settings:",
      "[appStore] Failed to initialize screen capture:",
    ]);
    expect(store().connectionState).toBe("ONLINE_READY");
  });
});

describe("settings that could not be loaded", () => {
  beforeEach(async () => {
    fake()
      .on("get_settings", fail("Command get_settings not found"))
      .on("init_screen_capture", () => null)
      .on("start_periodic_capture", () => null)
      .on("check_connectivity", () => true)
      .on("get_current_user", () => null)
      .on("update_settings", () => null);
    await store().initializeApp();
    fake().calls.length = 0;
  });

  it("a change reads the native side's own record first and sends it with the change", async () => {
    fake().on("get_settings", () => LOADED);
    await store().updateSettings({ mic_gain: 1.5 });
    expect(fake().calls).toEqual([
      { name: "get_settings", args: {} },
      { name: "update_settings", args: { settings: { ...LOADED, mic_gain: 1.5 } } },
    ]);
    expect(store().settings).toEqual({ ...LOADED, mic_gain: 1.5 });
    // Known from now on: the next change sends at once.
    await store().updateSettings({ mic_enabled: false });
    expect(names()).toEqual(["get_settings", "update_settings", "update_settings"]);
  });

  it("a change that cannot read the record either sends nothing and fails with the reason", async () => {
    await expect(store().updateSettings({ mic_gain: 1.5 })).rejects.toBe("Command get_settings not found");
    expect(names()).toEqual(["get_settings"]);
    expect(consoleLines.texts("error").at(-1)).toBe("Failed to update settings:");
    expect(store().settings.mic_gain).toBe(1);
  });
});

describe("the health poll and the token check", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  const checks = () => fake().calls.filter((c) => c.name === "check_connectivity").length;

  it("polls every 5 s until a success, then every 15 s, and fast again after a failure", async () => {
    let reachable = false;
    fake().on("check_connectivity", () => reachable);
    appStore.setState({ connectionState: "OFFLINE_LOCKED" });
    const stop = store().startHealthCheck();

    await vi.advanceTimersByTimeAsync(4_999);
    expect(checks()).toBe(0); // start-up made the first check
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(checks()).toBe(2);

    reachable = true;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(checks()).toBe(3);
    expect(store().connectionState).toBe("ONLINE_READY");
    // Slow now: nothing for the next 14.9 s.
    await vi.advanceTimersByTimeAsync(14_999);
    expect(checks()).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(4);

    reachable = false;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(checks()).toBe(5);
    expect(store().connectionState).toBe("OFFLINE_LOCKED");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(checks()).toBe(6);

    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(checks()).toBe(6);
  });

  it("a success while already ready changes nothing; the first success after a failure marks ready", async () => {
    let reachable = true;
    fake().on("check_connectivity", () => reachable);
    appStore.setState({ connectionState: "ONLINE_READY", connectionError: null });
    const stop = store().startHealthCheck();
    const seen: string[] = [];
    const unsubscribe = appStore.subscribe((s, before) => {
      if (s.connectionState !== before.connectionState) seen.push(s.connectionState);
    });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(seen).toEqual([]);
    reachable = false;
    await vi.advanceTimersByTimeAsync(15_000);
    reachable = true;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(seen).toEqual(["OFFLINE_LOCKED", "ONLINE_READY"]);
    expect(store().connectionError).toBeNull();
    unsubscribe();
    stop();
  });

  it("a failed poll restarts the 5 s wait from when it ended", async () => {
    let answer: ((value: boolean) => void) | null = null;
    fake().on("check_connectivity", () => new Promise<boolean>((resolve) => (answer = resolve)));
    const stop = store().startHealthCheck();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(2_000); // the check is still waiting
    answer!(false);
    await vi.advanceTimersByTimeAsync(0);
    // The original timer would fire at 10 s; the replaced one fires 5 s after the failure (12 s).
    await vi.advanceTimersByTimeAsync(4_999);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(2);
    stop();
  });

  it("checks the token at once and every 120 s while signed in, refreshing when due", async () => {
    fake()
      .on("check_connectivity", () => true)
      .on("check_token_needs_refresh", () => true)
      .on("refresh_auth_token", () => ALICE);
    appStore.setState({ user: ALICE, connectionState: "ONLINE_READY" });
    const stop = store().startHealthCheck();
    await vi.advanceTimersByTimeAsync(0);
    const tokenCalls = () => fake().calls.filter((c) => c.name !== "check_connectivity").map((c) => c.name);
    expect(tokenCalls()).toEqual(["check_token_needs_refresh", "refresh_auth_token"]);
    expect(consoleLines.texts("log")).toContain("[appStore] Token expiring soon, refreshing...");
    await vi.advanceTimersByTimeAsync(119_999);
    expect(tokenCalls()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(tokenCalls()).toHaveLength(4);
    stop();
  });

  it("without a user the token check does nothing", async () => {
    fake().on("check_connectivity", () => true).on("check_token_needs_refresh", () => true);
    const stop = store().startHealthCheck();
    await vi.advanceTimersByTimeAsync(240_000);
    expect(new Set(names())).toEqual(new Set(["check_connectivity"]));
    stop();
  });

  it("a token that is due and fails to refresh signs the user out", async () => {
    fake()
      .on("check_connectivity", () => true)
      .on("check_token_needs_refresh", fail("broken"))
      .on("refresh_auth_token", fail("Token refresh failed"));
    appStore.setState({ user: ALICE });
    const stop = store().startHealthCheck();
    await vi.advanceTimersByTimeAsync(0);
    expect(store().user).toBeNull();
    stop();
  });
});

describe("sessions", () => {
  it("startSession without a user changes nothing and fails with a sentence", async () => {
    const before = store();
    await expect(store().startSession()).rejects.toThrow("Please sign in to start a session");
    expect(store()).toEqual(before);
    expect(fake().calls).toEqual([]);
    expect(consoleLines.texts("warn")).toEqual(["[appStore] Cannot start session: user not logged in"]);
  });

  it("startSession opens a new session and its backend session", async () => {
    fake().on("create_backend_session", () => backendSession("b1"));
    appStore.setState({
      user: ALICE,
      liveTranscript: "You: hi\n",
      interimText: "Them: ...",
      suggestions: [{ id: "x", text: "t", timestamp: "now" }],
    });
    await store().startSession();
    const s = store();
    expect(s.session).toMatchObject({ messages: [] });
    expect(s.session!.endedAt).toBeUndefined();
    expect(s.session!.id).toMatch(/^[0-9a-z]{1,13}$/);
    expect(s).toMatchObject({
      currentView: "chat",
      liveTranscript: "",
      interimText: "",
      suggestions: [],
      backendSessionId: "b1",
    });
    expect(consoleLines.texts("log")).toContain("[appStore] Backend session created successfully");
  });

  it("startSession goes on without a backend id when the backend session fails", async () => {
    fake().on("create_backend_session", fail("Failed to create session"));
    appStore.setState({ user: ALICE });
    await store().startSession();
    expect(store().session).not.toBeNull();
    expect(store().backendSessionId).toBeNull();
    expect(consoleLines.texts("error")).toEqual([
      "[appStore] Failed to create backend session:",
      "[appStore] Failed to create backend session:",
    ]);
  });

  it("endSessionWithSummary without a backend id ends locally, without a summary or history", async () => {
    appStore.setState({ session: activeSession(), isStreaming: true, streamingMessageId: "m", currentView: "chat" });
    await store().endSessionWithSummary();
    await settle();
    expect(fake().calls).toEqual([]);
    expect(store().session!.endedAt).toEqual(expect.any(String));
    expect(store()).toMatchObject({
      isStreaming: false,
      streamingMessageId: null,
      currentView: "home",
      isEndingSession: false,
    });
    expect(consoleLines.texts("log")).toContain("[appStore] No backend session ID, ending locally");
  });

  it("endSessionWithSummary sends every message and the transcript, then refreshes the history", async () => {
    const messages = [
      { id: "1", timestamp: "t", role: "user" as const, type: "text" as const, content: "Q" },
      { id: "2", timestamp: "t", role: "assistant" as const, type: "error" as const, content: "Error: x" },
    ];
    fake()
      .on("end_session_with_summary", () => ({ title: "Call", summary: "S", keyPoints: ["a", "b"] }))
      .on("get_session_history", () => ({ sessions: [backendSession("b1")] }));
    appStore.setState({ session: activeSession(messages), backendSessionId: "b1", liveTranscript: "You: hello\n" });
    await store().endSessionWithSummary();
    await settle();
    expect(fake().calls).toEqual([
      {
        name: "end_session_with_summary",
        args: {
          sessionId: "b1",
          messages: [
            { role: "user", content: "Q" },
            { role: "assistant", content: "Error: x" },
          ],
          transcript: "You: hello\n",
        },
      },
      { name: "get_session_history", args: { limit: 20, offset: 0 } },
    ]);
    expect(consoleLines.lines).toContainEqual([
      "log",
      "[appStore] Ending session with summary:",
      { sessionId: "b1", messageCount: 2, hasTranscript: true, transcriptLength: 11 },
    ]);
    expect(consoleLines.lines).toContainEqual([
      "log",
      "[appStore] Session ended with summary:",
      { title: "Call", hasSummary: true, keyPointsCount: 2 },
    ]);
    expect(store()).toMatchObject({ backendSessionId: null, currentView: "home", sessionHistory: [backendSession("b1")] });
  });

  it("endSessionWithSummary falls back to ending the backend session when the summary fails", async () => {
    fake()
      .on("end_session_with_summary", fail("Failed to end session: 502"))
      .on("end_backend_session", () => null)
      .on("get_session_history", () => ({ sessions: [] }));
    appStore.setState({ session: activeSession(), backendSessionId: "b1", liveTranscript: "" });
    await store().endSessionWithSummary();
    expect(names().slice(0, 2)).toEqual(["end_session_with_summary", "end_backend_session"]);
    expect(fake().calls[0]!.args).toMatchObject({ transcript: null, messages: [] });
    expect(fake().calls[1]!.args).toEqual({ sessionId: "b1" });
    expect(consoleLines.texts("error")).toContain("[appStore] Failed to end session with summary:");
    expect(store()).toMatchObject({ backendSessionId: null, currentView: "home", isEndingSession: false });
    expect(store().session!.endedAt).toEqual(expect.any(String));
  });

  it("endSessionWithSummary computes its closing update from the state when it is applied", async () => {
    let answer!: (value: unknown) => void;
    fake()
      .on("end_session_with_summary", () => new Promise((resolve) => (answer = resolve)))
      .on("get_session_history", () => ({ sessions: [] }));
    appStore.setState({ session: activeSession(), backendSessionId: "b1" });
    const ending = store().endSessionWithSummary();
    expect(store().isEndingSession).toBe(true);
    // While the summary is written an answer arrives.
    const late = store().addMessage({ role: "assistant", type: "text", content: "late answer" });
    answer({ title: null, summary: null });
    await ending;
    expect(store().session!.messages.map((m) => m.id)).toEqual([late]);
    expect(store().session!.endedAt).toEqual(expect.any(String));
    expect(consoleLines.lines).toContainEqual([
      "log",
      "[appStore] Session ended with summary:",
      { title: null, hasSummary: false, keyPointsCount: 0 },
    ]);
  });

  it.each<[string, () => unknown, [string, Record<string, unknown>][]]>([
    ["with its notes", () => ({ title: "Call", summary: "Notes" }), [["end_session_with_summary", { sessionId: "b1" }]]],
    [
      "without its notes",
      fail("Failed to end session: 502"),
      [
        ["end_session_with_summary", { sessionId: "b1" }],
        ["end_backend_session", { sessionId: "b1" }],
      ],
    ],
  ])("an end that completes after a new session started acts only on the old one (%s)", async (_, summary, ends) => {
    let finish!: () => void;
    fake()
      .on("end_session_with_summary", (args) => new Promise((resolve) => (finish = () => resolve(args))).then(summary))
      .on("end_backend_session", () => null)
      .on("create_backend_session", () => backendSession("b2"))
      .on("get_session_history", () => ({ sessions: [] }));
    appStore.setState({ user: ALICE, session: activeSession(), backendSessionId: "b1", currentView: "chat" });
    const ending = store().endSessionWithSummary();
    // The clear-session shortcut, while the notes are being written.
    store().clearSession();
    await store().startSession();
    const next = store().session!;
    const id = store().addMessage({ role: "assistant", type: "text", content: "", isStreaming: true });
    store().setStreaming(true, id);
    finish();
    await ending;
    await settle();
    expect(
      fake()
        .calls.filter((c) => c.name.startsWith("end_"))
        .map((c) => [c.name, { sessionId: c.args.sessionId }]),
    ).toEqual(ends);
    expect(store().session!.id).toBe(next.id);
    expect(store().session!.endedAt).toBeUndefined();
    expect(store()).toMatchObject({
      backendSessionId: "b2",
      currentView: "chat",
      isStreaming: true,
      streamingMessageId: id,
      isEndingSession: false,
    });
  });

  it("endSession returns at once and ends in the background", async () => {
    appStore.setState({ session: activeSession() });
    expect(store().endSession()).toBeUndefined();
    expect(store().isEndingSession).toBe(false); // no backend id: ended locally straight away
    expect(store().session!.endedAt).toEqual(expect.any(String));
  });
});

describe("messages and other local operations", () => {
  it("every message change gives a new session and a new message list", () => {
    appStore.setState({ session: activeSession() });
    const first = store().session!;
    const id = store().addMessage({ role: "assistant", type: "text", content: "Hel", isStreaming: true });
    const second = store().session!;
    expect(second).not.toBe(first);
    expect(first.messages).toEqual([]);
    expect(second.messages[0]).toMatchObject({ id, content: "Hel", isStreaming: true });
    expect(Date.parse(second.messages[0]!.timestamp)).not.toBeNaN();

    store().appendToMessage(id, "lo");
    const third = store().session!;
    expect(third).not.toBe(second);
    expect(third.messages).not.toBe(second.messages);
    expect(second.messages[0]!.content).toBe("Hel");
    expect(third.messages[0]!.content).toBe("Hello");

    store().updateMessage(id, { isStreaming: false, type: "error" });
    expect(store().session!.messages[0]).toMatchObject({ id, content: "Hello", isStreaming: false, type: "error" });
  });

  it("addMessage without a session stores nothing and its id matches no later update", () => {
    const id = store().addMessage({ role: "user", type: "text", content: "lost" });
    expect(id).toMatch(/^[0-9a-z]{1,13}$/);
    expect(store().session).toBeNull();
    appStore.setState({ session: activeSession() });
    const before = store().session;
    store().appendToMessage(id, "x");
    store().updateMessage(id, { content: "y" });
    expect(store().session).toBe(before);
  });

  it("setShowSettings remembers and restores the view", () => {
    appStore.setState({ currentView: "session-detail" });
    store().setShowSettings(true);
    expect(store()).toMatchObject({ currentView: "settings", previousView: "session-detail", showSettings: true });
    store().setShowSettings(true); // already open: the remembered view stays
    expect(store().previousView).toBe("session-detail");
    store().setShowSettings(false);
    expect(store()).toMatchObject({ currentView: "session-detail", previousView: null, showSettings: false });
    store().setShowSettings(false);
    expect(store().currentView).toBe("home");
  });

  it("navigation, transcript and listening operations", () => {
    const row = backendSession("s1");
    store().navigateToSessionDetail(row);
    expect(store()).toMatchObject({ selectedSession: row, currentView: "session-detail" });
    store().navigateToActiveSession();
    expect(store().currentView).toBe("chat");
    store().navigateToHome();
    expect(store()).toMatchObject({ selectedSession: null, currentView: "home" });

    store().appendToTranscript("one");
    store().appendToTranscript("two");
    expect(store().liveTranscript).toBe("one two");
    store().addTranscriptSegment({ text: "abcd" });
    expect(store().meeting.transcript_length).toBe(4);
    expect(store().transcriptSegments).toEqual([{ text: "abcd" }]);
    store().clearTranscript();
    expect(store().transcriptSegments).toEqual([]);

    store().setSuggestions([{ id: "suggestion-1-0", text: "Say hi", timestamp: "t" }]);
    store().setListening(true);
    expect(store().suggestions).toHaveLength(1);
    store().setListening(false);
    expect(store()).toMatchObject({ isListening: false, suggestions: [] });

    store().setInterimText("You: hm");
    store().setSuggestions([{ id: "s", text: "x", timestamp: "t" }]);
    store().clearLiveTranscript();
    expect(store()).toMatchObject({ liveTranscript: "", interimText: "", suggestions: [] });

    store().setStreaming(true, "m1");
    expect(store()).toMatchObject({ isStreaming: true, streamingMessageId: "m1" });
    store().setStreaming(true);
    expect(store().streamingMessageId).toBeNull();
    appStore.setState({ session: activeSession() });
    store().setStreaming(true, "m1");
    store().clearSession();
    expect(store()).toMatchObject({ session: null, isStreaming: false, streamingMessageId: null });
  });
});
