import { invoke } from "../bridge";
import type { AppSettings, AuthUser } from "./types";
import {
  FAST_POLL_MS,
  OFFLINE_REASON,
  settingsRecord,
  SLOW_POLL_MS,
  TOKEN_CHECK_MS,
  type Slice,
} from "./state";

type ConnectionOperations =
  | "initializeApp"
  | "startHealthCheck"
  | "checkConnectivity"
  | "updateSettings"
  | "setAuthToken"
  | "initScreenCapture"
  | "checkAuth"
  | "setUser"
  | "signOut"
  | "checkTokenNeedsRefresh"
  | "refreshToken"
  | "ensureValidToken";

/** Start-up, the connection mirror and its poll, the settings, and the signed-in user. */
export const connectionSlice: Slice<ConnectionOperations> = (set, get) => {
  const markReady = () => set({ connectionState: "ONLINE_READY", connectionError: null });

  return {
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

    async updateSettings(changes) {
      let merged: AppSettings;
      try {
        // Settings the native side never reported (start-up could not read them) are read now:
        // the record sent back replaces the native one whole, backend address included.
        let current = get().settings;
        if (current.backend_url === "") {
          current = await invoke<AppSettings>("get_settings");
          set({ settings: current });
        }
        merged = settingsRecord({ ...current, ...changes });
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
  };
};
