// The records the page holds and the native side sends, in the shapes the commands use.

export type ConnectionState = "BOOT" | "CONNECTING" | "ONLINE_READY" | "OFFLINE_LOCKED";

export type View = "home" | "chat" | "settings" | "session-detail";

export interface AuthUser {
  id: string;
  email: string;
  name?: string | null;
  picture?: string | null;
}

export interface AppSettings {
  mic_enabled: boolean;
  system_audio_enabled: boolean;
  mic_gain: number;
  system_audio_gain: number;
  backend_url: string;
  dev_direct_openai: boolean;
}

export interface MeetingRecord {
  is_active: boolean;
  transcript_length: number;
  started_at?: string;
}

export interface TranscriptSegment {
  text: string;
  [extra: string]: unknown;
}

export interface BackendSession {
  id: string;
  startedAt: string;
  endedAt: string | null;
  deviceInfo: string | null;
  messageCount: number;
  title: string | null;
  summary: string | null;
  keyPoints: string[];
  summarizedAt: string | null;
  durationSecs: number | null;
}

export interface SessionHistoryResponse {
  sessions: BackendSession[];
  total?: number;
  limit?: number;
  offset?: number;
}

export interface SessionSummary {
  title: string | null;
  summary: string | null;
  keyPoints?: string[];
  summarizedAt?: string | null;
  durationSecs?: number | null;
}

export type MessageRole = "user" | "assistant";

export type MessageType = "text" | "screen-assist" | "suggestion" | "error";

export interface ChatMessage {
  id: string;
  timestamp: string;
  role: MessageRole;
  type: MessageType;
  content: string;
  isStreaming?: boolean;
  hasScreenshot?: boolean;
}

/** What a caller gives `addMessage`: the store adds the id and the time. */
export type NewMessage = Omit<ChatMessage, "id" | "timestamp">;

export interface LocalSession {
  id: string;
  startedAt: string;
  messages: ChatMessage[];
  endedAt?: string;
}

export interface Suggestion {
  id: string;
  text: string;
  timestamp: string;
}

/** A session exists and has not ended. */
export function isActive(session: LocalSession | null): session is LocalSession {
  return session !== null && session.endedAt === undefined;
}
