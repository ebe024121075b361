import type { StateCreator } from "zustand";
import type {
  AppSettings,
  AuthUser,
  BackendSession,
  ChatMessage,
  ConnectionState,
  LocalSession,
  MeetingRecord,
  NewMessage,
  Suggestion,
  TranscriptSegment,
  View,
} from "./types";

export const OFFLINE_REASON = "Cannot reach Tavelo servers.";
export const SIGN_IN_REQUIRED = "Please sign in to start a session";
export const SESSION_DEVICE_INFO = "Tavelo Desktop (macOS)";

export const FAST_POLL_MS = 5_000;
export const SLOW_POLL_MS = 15_000;
export const TOKEN_CHECK_MS = 120_000;

// The backend address is the build's, or the environment's, and only the native side knows it:
// it stays empty until `get_settings` reports it, and the page never sends one of its own.
export const DEFAULT_SETTINGS: AppSettings = {
  mic_enabled: true,
  system_audio_enabled: true,
  mic_gain: 1,
  system_audio_gain: 1,
  backend_url: "",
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

export const now = () => new Date().toISOString();

// Only the six declared fields go to the native side, which refuses a record with fewer.
export function settingsRecord(settings: AppSettings): AppSettings {
  return {
    mic_enabled: settings.mic_enabled,
    system_audio_enabled: settings.system_audio_enabled,
    mic_gain: settings.mic_gain,
    system_audio_gain: settings.system_audio_gain,
    backend_url: settings.backend_url,
    dev_direct_openai: settings.dev_direct_openai,
  };
}

/** One part of the store: the operations named by `K`, made with the whole store's set and get. */
export type Slice<K extends keyof AppStoreOperations> = StateCreator<AppStore, [], [], Pick<AppStoreOperations, K>>;
