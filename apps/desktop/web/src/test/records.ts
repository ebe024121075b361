import type { AuthUser, BackendSession } from "../store/types";

export const ALICE: AuthUser = { id: "u1", email: "alice@example.invalid", name: "Alice", picture: null };

export function backendSession(id: string, extra: Partial<BackendSession> = {}): BackendSession {
  return {
    id,
    startedAt: "2026-01-01T10:00:00Z",
    endedAt: null,
    deviceInfo: "Tavelo Desktop (macOS)",
    messageCount: 0,
    title: null,
    summary: null,
    keyPoints: [],
    summarizedAt: null,
    durationSecs: null,
    ...extra,
  };
}
