import { invoke } from "../bridge";
import type { BackendSession, SessionHistoryResponse } from "./types";
import type { Slice } from "./state";

type HistoryOperations = "fetchSessionHistory" | "selectSession" | "setShowHistory" | "renameSession" | "deleteSession";

/** The past sessions as the backend service keeps them. */
export const historySlice: Slice<HistoryOperations> = (set, get) => ({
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
});
