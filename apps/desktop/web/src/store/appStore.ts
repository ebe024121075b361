import { create } from "zustand";
import { invoke } from "../bridge";
import { randomId } from "./randomId";
import type {
  AppSettings,
  AuthUser,
  BackendSession,
  ChatMessage,
  ConnectionState,
  LocalSession,
  MeetingRecord,
  NewMessage,
  SessionHistoryResponse,
  SessionSummary,
  Suggestion,
  TranscriptSegment,
  View,
} from "./types";
import { collapseWindow, expandWindow } from "./windowGeometry";

export const OFFLINE_REASON = "Cannot reach Tavelo servers.";
export const SIGN_IN_REQUIRED = "Please sign in to start a session";
const SESSION_DEVICE_INFO = "Tavelo Desktop (macOS)";

export const FAST_POLL_MS = 5_000;
export const SLOW_POLL_MS = 15_000;
export const TOKEN_CHECK_MS = 120_000;

// The backend service's address until `get_settings` reports the native side's own.
export const DEFAULT_SETTINGS: AppSettings = {
  mic_enabled: true,
  system_audio_enabled: true,
  mic_gain: 1,
  system_audio_gain: 1,
  backend_url: "https://api.tavelo.app",
  dev_direct_openai: false,
};

export interface AppStoreState {
  connectionState: ConnectionState;
  connectionError: string | null;
  meeting: MeetingRecord;
  user: AuthUser | null;
  isAuthChecking: boolean;
  backendSessionId: string | null;
  settings: AppSettings;
  showSettings: boolean;
  authToken: string;
  isAskLoading: boolean;
  lastAnswer: string | null;
  transcriptSegments: TranscriptSegment[];
  isScreenAssistLoading: boolean;
  isScreenCaptureActive: boolean;
  session: LocalSession | null;
  isStreaming: boolean;
  streamingMessageId: string | null;
  isEndingSession: boolean;
  sessionHistory: BackendSession[];
  isLoadingHistory: boolean;
  selectedSession: BackendSession | null;
  showHistory: boolean;
  currentView: View;
  previousView: View | null;
  isCollapsed: boolean;
  isListening: boolean;
  liveTranscript: string;
  interimText: string;
  suggestions: Suggestion[];
  meetingContext: string | null;
}

export interface AppStoreOperations {
  initializeApp(): Promise<void>;
  startHealthCheck(): () => void;
  checkConnectivity(): Promise<boolean>;
  startMeeting(): Promise<void>;
  stopMeeting(): Promise<void>;
  askQuestion(query: string): Promise<string>;
  setShowSettings(open: boolean): void;
  updateSettings(changes: Partial<AppSettings>): Promise<void>;
  setAuthToken(token: string): void;
  addTranscriptSegment(segment: TranscriptSegment): void;
  clearTranscript(): void;
  setScreenAssistLoading(flag: boolean): void;
  initScreenCapture(): Promise<void>;
  checkAuth(): Promise<AuthUser | null>;
  setUser(user: AuthUser | null): void;
  signOut(): Promise<void>;
  checkTokenNeedsRefresh(): Promise<boolean>;
  refreshToken(): Promise<boolean>;
  ensureValidToken(): Promise<boolean>;
  createBackendSession(): Promise<void>;
  updateBackendSession(count?: number): Promise<void>;
  endBackendSession(): Promise<void>;
  fetchSessionHistory(limit?: number, offset?: number): Promise<void>;
  selectSession(session: BackendSession | null): void;
  setShowHistory(flag: boolean): void;
  endSessionWithSummary(): Promise<void>;
  renameSession(id: string, title: string): Promise<void>;
  deleteSession(id: string): Promise<void>;
  navigateToSessionDetail(session: BackendSession): void;
  navigateToHome(): void;
  navigateToActiveSession(): void;
  startSession(): Promise<void>;
  endSession(): void;
  addMessage(fields: NewMessage): string;
  updateMessage(id: string, changes: Partial<ChatMessage>): void;
  appendToMessage(id: string, text: string): void;
  setStreaming(flag: boolean, id?: string | null): void;
  clearSession(): void;
  toggleCollapsed(): Promise<void>;
  setListening(flag: boolean): void;
  setLiveTranscript(text: string): void;
  setInterimText(text: string): void;
  setSuggestions(list: Suggestion[]): void;
  setMeetingContext(value: string | null): void;
  appendToTranscript(text: string): void;
  clearLiveTranscript(): void;
}

export type AppStore = AppStoreState & AppStoreOperations;

export function initialState(): AppStoreState {
  return {
    connectionState: "BOOT",
    connectionError: null,
    meeting: { is_active: false, transcript_length: 0 },
    user: null,
    isAuthChecking: true,
    backendSessionId: null,
    settings: { ...DEFAULT_SETTINGS },
    showSettings: false,
    authToken: "",
    isAskLoading: false,
    lastAnswer: null,
    transcriptSegments: [],
    isScreenAssistLoading: false,
    isScreenCaptureActive: false,
    session: null,
    isStreaming: false,
    streamingMessageId: null,
    isEndingSession: false,
    sessionHistory: [],
    isLoadingHistory: false,
    selectedSession: null,
    showHistory: false,
    currentView: "home",
    previousView: null,
    isCollapsed: false,
    isListening: false,
    liveTranscript: "",
    interimText: "",
    suggestions: [],
    meetingContext: null,
  };
}

const now = () => new Date().toISOString();

// Only the six declared fields go to the native side, which refuses a record with fewer.
function settingsRecord(settings: AppSettings): AppSettings {
  return {
    mic_enabled: settings.mic_enabled,
    system_audio_enabled: settings.system_audio_enabled,
    mic_gain: settings.mic_gain,
    system_audio_gain: settings.system_audio_gain,
    backend_url: settings.backend_url,
    dev_direct_openai: settings.dev_direct_openai,
  };
}

export const appStore = create<AppStore>()((set, get) => {
  const markReady = () => set({ connectionState: "ONLINE_READY", connectionError: null });

  // Every change to a message gives a new session with a new message list, so screens that
  // watch the session see each change.
  const changeMessage = (id: string, change: (message: ChatMessage) => ChatMessage) => {
    const session = get().session;
    if (session === null || !session.messages.some((m) => m.id === id)) return;
    set({
      session: {
        ...session,
        messages: session.messages.map((m) => (m.id === id ? change(m) : m)),
      },
    });
  };

  return {
    ...initialState(),

    async initializeApp() {
      set({ connectionState: "CONNECTING", isAuthChecking: true });
      try {
        const settings = await invoke<AppSettings>("get_settings");
        set({ settings });
      } catch (error) {
        console.error("Failed to load settings:", error);
      }
      await get().initScreenCapture();
      if (!(await get().checkConnectivity())) {
        set({ isAuthChecking: false });
        return;
      }
      const user = await get().checkAuth();
      if (user) console.log("[appStore] User authenticated:", user.email);
      set({ isAuthChecking: false });
      markReady();
    },

    startHealthCheck() {
      let stopped = false;
      let slow = false;
      let pollTimer: ReturnType<typeof setInterval>;

      const schedule = (ms: number) => {
        clearInterval(pollTimer);
        pollTimer = setInterval(poll, ms);
      };

      async function poll() {
        const wasReady = get().connectionState === "ONLINE_READY";
        const reachable = await get().checkConnectivity();
        if (stopped) return;
        if (reachable && !wasReady) markReady();
        if (reachable && !slow) {
          slow = true;
          schedule(SLOW_POLL_MS);
        } else if (!reachable) {
          // Also when already fast: the next poll comes a full period after this one ended.
          slow = false;
          schedule(FAST_POLL_MS);
        }
      }

      const tokenCheck = async () => {
        try {
          if (get().user === null) return;
          if (await get().checkTokenNeedsRefresh()) {
            console.log("[appStore] Token expiring soon, refreshing...");
            await get().refreshToken();
          }
        } catch (error) {
          console.error("[appStore] Token refresh check failed:", error);
        }
      };

      pollTimer = setInterval(poll, FAST_POLL_MS);
      const tokenTimer = setInterval(tokenCheck, TOKEN_CHECK_MS);
      void tokenCheck();

      return () => {
        stopped = true;
        clearInterval(pollTimer);
        clearInterval(tokenTimer);
      };
    },

    async checkConnectivity() {
      try {
        if ((await invoke<boolean>("check_connectivity")) === true) return true;
      } catch (error) {
        console.error("Connectivity check failed:", error);
      }
      set({ connectionState: "OFFLINE_LOCKED", connectionError: OFFLINE_REASON });
      return false;
    },

    async startMeeting() {
      try {
        await invoke("start_meeting");
      } catch (error) {
        console.error("Failed to start meeting:", error);
        throw error;
      }
      set({ meeting: { is_active: true, started_at: now(), transcript_length: 0 } });
    },

    async stopMeeting() {
      try {
        await invoke("stop_meeting");
      } catch (error) {
        console.error("Failed to stop meeting:", error);
        throw error;
      }
      set({ meeting: { is_active: false, transcript_length: 0 } });
    },

    async askQuestion(query) {
      set({ isAskLoading: true, lastAnswer: null });
      try {
        const result = await invoke<{ answer: string }>("ask_question", {
          authToken: get().authToken,
          query,
          summary: null,
          transcript: null,
        });
        set({ lastAnswer: result.answer, isAskLoading: false });
        return result.answer;
      } catch (error) {
        console.error("Ask question failed:", error);
        set({ isAskLoading: false });
        throw error;
      }
    },

    setShowSettings(open) {
      const { currentView, previousView } = get();
      if (open) {
        if (currentView !== "settings") {
          set({ previousView: currentView, currentView: "settings", showSettings: true });
        }
      } else {
        set({ currentView: previousView ?? "home", previousView: null, showSettings: false });
      }
    },

    async updateSettings(changes) {
      const merged = settingsRecord({ ...get().settings, ...changes });
      try {
        await invoke("update_settings", { settings: merged });
      } catch (error) {
        console.error("Failed to update settings:", error);
        throw error;
      }
      set({ settings: merged });
    },

    setAuthToken(token) {
      set({ authToken: token });
    },

    addTranscriptSegment(segment) {
      const { transcriptSegments, meeting } = get();
      set({
        transcriptSegments: [...transcriptSegments, segment],
        meeting: { ...meeting, transcript_length: meeting.transcript_length + segment.text.length },
      });
    },

    clearTranscript() {
      set({ transcriptSegments: [] });
    },

    setScreenAssistLoading(flag) {
      set({ isScreenAssistLoading: flag });
    },

    async initScreenCapture() {
      try {
        await invoke("init_screen_capture");
        console.log("[appStore] Screen capture initialized");
        await invoke("start_periodic_capture");
        set({ isScreenCaptureActive: true });
        console.log("[appStore] Periodic screen capture started");
      } catch (error) {
        console.error("[appStore] Failed to initialize screen capture:", error);
      }
    },

    async checkAuth() {
      try {
        const user = (await invoke<AuthUser | null>("get_current_user")) ?? null;
        set({ user });
        return user;
      } catch (error) {
        console.error("Failed to check auth:", error);
        set({ user: null });
        return null;
      }
    },

    setUser(user) {
      set({ user });
    },

    async signOut() {
      try {
        await invoke("sign_out");
      } catch (error) {
        console.error("Failed to sign out:", error);
        return;
      }
      set({ user: null, connectionState: "BOOT", session: null, backendSessionId: null });
      console.log("[appStore] User signed out");
    },

    async checkTokenNeedsRefresh() {
      try {
        return (await invoke<boolean>("check_token_needs_refresh")) === true;
      } catch (error) {
        console.error("[appStore] Failed to check token expiry:", error);
        return true;
      }
    },

    async refreshToken() {
      console.log("[appStore] Refreshing auth token...");
      try {
        const user = await invoke<AuthUser>("refresh_auth_token");
        set({ user });
        console.log("[appStore] Token refreshed successfully");
        return true;
      } catch (error) {
        console.error("[appStore] Failed to refresh token:", error);
        set({ user: null });
        return false;
      }
    },

    async ensureValidToken() {
      try {
        await invoke<string>("ensure_valid_token");
        return true;
      } catch (error) {
        console.error("[appStore] Failed to ensure valid token:", error);
        set({ user: null });
        return false;
      }
    },

    async createBackendSession() {
      console.log("[appStore] Creating backend session...");
      try {
        const created = await invoke<BackendSession>("create_backend_session", {
          deviceInfo: SESSION_DEVICE_INFO,
        });
        set({ backendSessionId: created.id });
        console.log("[appStore] Backend session created:", created.id);
      } catch (error) {
        console.error("[appStore] Failed to create backend session:", error);
        throw error;
      }
    },

    async updateBackendSession(count) {
      const sessionId = get().backendSessionId;
      if (sessionId === null) return;
      try {
        await invoke("update_backend_session", {
          sessionId,
          incrementMessageCount: count || 1,
          endSession: false,
        });
      } catch (error) {
        console.error("Failed to update backend session:", error);
      }
    },

    async endBackendSession() {
      const sessionId = get().backendSessionId;
      if (sessionId === null) return;
      try {
        await invoke("end_backend_session", { sessionId });
      } catch (error) {
        console.error("Failed to end backend session:", error);
        return;
      }
      set({ backendSessionId: null });
      console.log("[appStore] Backend session ended");
    },

    async fetchSessionHistory(limit = 20, offset = 0) {
      set({ isLoadingHistory: true });
      try {
        const result = await invoke<SessionHistoryResponse>("get_session_history", { limit, offset });
        const sessions = result.sessions;
        set({ sessionHistory: sessions, isLoadingHistory: false });
        console.log("[appStore] Fetched session history:", sessions.length);
        sessions.forEach((s, index) => {
          console.log(
            `[appStore] Session ${index}: title="${s.title ?? ""}", hasSummary=${Boolean(s.summary)}, ` +
              `summaryLength=${s.summary?.length ?? 0}`,
          );
        });
      } catch (error) {
        console.error("Failed to fetch session history:", error);
        set({ isLoadingHistory: false });
      }
    },

    selectSession(session) {
      set({ selectedSession: session });
    },

    setShowHistory(flag) {
      set({ showHistory: flag });
      if (flag) void get().fetchSessionHistory();
    },

    async endSessionWithSummary() {
      const { backendSessionId, session, liveTranscript } = get();
      set({ isEndingSession: true });

      // Computed when it is applied: messages and streaming may have changed during the wait.
      const close = () => {
        const current = get().session;
        set({
          session: current === null ? null : { ...current, endedAt: now() },
          isStreaming: false,
          streamingMessageId: null,
          backendSessionId: null,
          currentView: "home",
          isEndingSession: false,
        });
      };

      if (backendSessionId === null) {
        console.log("[appStore] No backend session ID, ending locally");
        close();
        return;
      }

      const messages = (session?.messages ?? []).map((m) => ({ role: m.role, content: m.content }));
      console.log("[appStore] Ending session with summary:", {
        sessionId: backendSessionId,
        messageCount: messages.length,
        hasTranscript: liveTranscript.length > 0,
        transcriptLength: liveTranscript.length,
      });
      try {
        const summary = await invoke<SessionSummary>("end_session_with_summary", {
          sessionId: backendSessionId,
          messages,
          transcript: liveTranscript === "" ? null : liveTranscript,
        });
        console.log("[appStore] Session ended with summary:", {
          title: summary.title,
          hasSummary: Boolean(summary.summary),
          keyPointsCount: summary.keyPoints?.length ?? 0,
        });
      } catch (error) {
        console.error("[appStore] Failed to end session with summary:", error);
        await get().endBackendSession();
      }
      close();
      void get().fetchSessionHistory();
    },

    async renameSession(id, title) {
      try {
        const renamed = await invoke<BackendSession>("rename_session", { sessionId: id, title });
        const { sessionHistory, selectedSession } = get();
        set({
          sessionHistory: sessionHistory.map((s) => (s.id === id ? { ...s, title: renamed.title } : s)),
          selectedSession:
            selectedSession !== null && selectedSession.id === id
              ? { ...selectedSession, title: renamed.title }
              : selectedSession,
        });
        console.log("[appStore] Session renamed:", id);
      } catch (error) {
        console.error("Failed to rename session:", error);
        throw error;
      }
    },

    async deleteSession(id) {
      try {
        await invoke("delete_session", { sessionId: id });
      } catch (error) {
        console.error("Failed to delete session:", error);
        throw error;
      }
      const { sessionHistory, selectedSession } = get();
      set({
        sessionHistory: sessionHistory.filter((s) => s.id !== id),
        selectedSession: selectedSession !== null && selectedSession.id === id ? null : selectedSession,
      });
      console.log("[appStore] Session deleted:", id);
    },

    navigateToSessionDetail(session) {
      set({ selectedSession: session, currentView: "session-detail" });
    },

    navigateToHome() {
      set({ selectedSession: null, currentView: "home" });
    },

    navigateToActiveSession() {
      set({ currentView: "chat" });
    },

    async startSession() {
      if (get().user === null) {
        console.warn("[appStore] Cannot start session: user not logged in");
        throw new Error(SIGN_IN_REQUIRED);
      }
      const session: LocalSession = { id: randomId(), startedAt: now(), messages: [] };
      set({ session, currentView: "chat", liveTranscript: "", interimText: "", suggestions: [] });
      console.log("[appStore] Session started:", session.id);
      try {
        await get().createBackendSession();
        console.log("[appStore] Backend session created successfully");
      } catch (error) {
        console.error("[appStore] Failed to create backend session:", error);
      }
    },

    endSession() {
      void get().endSessionWithSummary();
    },

    addMessage(fields) {
      const id = randomId();
      const session = get().session;
      if (session !== null) {
        const message: ChatMessage = { ...fields, id, timestamp: now() };
        set({ session: { ...session, messages: [...session.messages, message] } });
      }
      return id;
    },

    updateMessage(id, changes) {
      changeMessage(id, (m) => ({ ...m, ...changes, id: m.id }));
    },

    appendToMessage(id, text) {
      changeMessage(id, (m) => ({ ...m, content: m.content + text }));
    },

    setStreaming(flag, id = null) {
      set({ isStreaming: flag, streamingMessageId: id });
    },

    clearSession() {
      set({ session: null, isStreaming: false, streamingMessageId: null });
    },

    async toggleCollapsed() {
      if (!get().isCollapsed) {
        await collapseWindow(() => set({ isCollapsed: true }));
      } else {
        await expandWindow();
        set({ isCollapsed: false });
      }
    },

    setListening(flag) {
      set(flag ? { isListening: true } : { isListening: false, suggestions: [] });
    },

    setLiveTranscript(text) {
      set({ liveTranscript: text });
    },

    setInterimText(text) {
      set({ interimText: text });
    },

    setSuggestions(list) {
      set({ suggestions: list });
    },

    setMeetingContext(value) {
      set({ meetingContext: value });
    },

    appendToTranscript(text) {
      const current = get().liveTranscript;
      set({ liveTranscript: current === "" ? text : `${current} ${text}` });
    },

    clearLiveTranscript() {
      set({ liveTranscript: "", interimText: "", suggestions: [] });
    },
  };
});

const pristineOperations = appStore.getState();

/** Puts every field and operation back as it was at load; tests start from a clean store. */
export function resetAppStore(): void {
  appStore.setState({ ...pristineOperations, ...initialState() }, true);
}
