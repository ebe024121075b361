import { invoke } from "../bridge";
import { randomId } from "./randomId";
import type { BackendSession, LocalSession, SessionSummary } from "./types";
import { now, SESSION_DEVICE_INFO, SIGN_IN_REQUIRED, type Slice } from "./state";

type MeetingOperations =
  | "startMeeting"
  | "stopMeeting"
  | "addTranscriptSegment"
  | "clearTranscript"
  | "createBackendSession"
  | "updateBackendSession"
  | "endBackendSession"
  | "endSessionWithSummary"
  | "startSession"
  | "endSession"
  | "clearSession"
  | "setListening"
  | "setLiveTranscript"
  | "setInterimText"
  | "setSuggestions"
  | "setMeetingContext"
  | "appendToTranscript"
  | "clearLiveTranscript";

// Sessions the user asked to end. Nothing starts listening for them again, even while their
// end still waits for the notes and the session stays active on screen.
const endRequested = new Set<string>();
// Sessions whose end is still waiting for the native side.
const endsRunning = new Set<string>();

/** The user has asked to end this session (it may still be active while its notes are written). */
export function isEndRequested(session: LocalSession | null): boolean {
  return session !== null && endRequested.has(session.id);
}

/** Forgets every end request; for a store put back to its load state. */
export function forgetEndRequests(): void {
  endRequested.clear();
  endsRunning.clear();
}

/** The meeting session, here and on the backend service, and its live transcript. */
export const meetingSlice: Slice<MeetingOperations> = (set, get) => {
  // Ends one backend session; the store forgets the id only while it is still the current one.
  const endBackend = async (sessionId: string) => {
    try {
      await invoke("end_backend_session", { sessionId });
    } catch (error) {
      console.error("Failed to end backend session:", error);
      return;
    }
    if (get().backendSessionId === sessionId) set({ backendSessionId: null });
    console.log("[appStore] Backend session ended");
  };

  return {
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
      await endBackend(sessionId);
    },

    async endSessionWithSummary() {
      const { backendSessionId, session, liveTranscript } = get();
      const endingId = session?.id ?? null;
      if (endingId !== null) {
        endRequested.add(endingId);
        endsRunning.add(endingId);
      }
      set({ isEndingSession: true });

      // Computed when it is applied: messages and streaming may have changed during the wait. A
      // session started meanwhile (the clear-session shortcut) is not this end's to touch.
      const close = () => {
        if (endingId !== null) endsRunning.delete(endingId);
        const current = get().session;
        if (current !== null && current.id !== endingId) {
          set({ isEndingSession: endsRunning.has(current.id) });
          return;
        }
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
        // The session being ended, not one that may have started during the wait.
        await endBackend(backendSessionId);
      }
      close();
      void get().fetchSessionHistory();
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

    clearSession() {
      set({ session: null, isStreaming: false, streamingMessageId: null });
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
};
