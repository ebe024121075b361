import type { Slice } from "./state";
import { collapseWindow, expandWindow } from "./windowGeometry";

type ViewOperations =
  | "setShowSettings"
  | "navigateToSessionDetail"
  | "navigateToHome"
  | "navigateToActiveSession"
  | "toggleCollapsed";

/** Which screen shows, and the window collapsed to the bar or not. */
export const viewSlice: Slice<ViewOperations> = (set, get) => ({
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

  navigateToSessionDetail(session) {
    set({ selectedSession: session, currentView: "session-detail" });
  },

  navigateToHome() {
    set({ selectedSession: null, currentView: "home" });
  },

  navigateToActiveSession() {
    set({ currentView: "chat" });
  },

  async toggleCollapsed() {
    if (!get().isCollapsed) {
      await collapseWindow(() => set({ isCollapsed: true }));
    } else {
      await expandWindow();
      set({ isCollapsed: false });
    }
  },
});
