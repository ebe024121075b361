import { useEffect } from "react";
import { invoke, listen, type UnlistenFn } from "../bridge";
import { appStore } from "../store/appStore";
import { isActive } from "../store/types";

// A session that a shortcut fails to start is not shown to the user; the store has logged it.
function startSessionQuietly(): void {
  appStore
    .getState()
    .startSession()
    .catch(() => undefined);
}

function assistShortcut(line: string): void {
  console.log(line);
  const { connectionState, session } = appStore.getState();
  if (connectionState !== "ONLINE_READY") {
    console.log("[useGlobalShortcuts] Not online, ignoring");
    return;
  }
  // The meeting screen runs the assist itself once the session is there.
  if (!isActive(session)) startSessionQuietly();
}

const handlers: Record<string, (payload: unknown) => void> = {
  "screen-assist-triggered": () => assistShortcut("[useGlobalShortcuts] Screen assist triggered"),
  "suggest-response-triggered": () => assistShortcut("[useGlobalShortcuts] Suggest response triggered"),
  "toggle-visibility": () => {
    console.log("[useGlobalShortcuts] Toggle collapse triggered");
    appStore
      .getState()
      .toggleCollapsed()
      .catch((error) => console.error("Failed to toggle collapse:", error));
  },
  "clear-session": () => {
    console.log("[useGlobalShortcuts] Clear session triggered");
    appStore.getState().clearSession();
    startSessionQuietly();
  },
  "move-window": (position) => {
    console.log("[useGlobalShortcuts] Move window triggered:", position);
    invoke("move_window_position", { position }).catch((error) =>
      console.error("Failed to move window:", error),
    );
  },
};

/** Answers the global shortcuts that the native side sends as events. */
export function useGlobalShortcuts(): void {
  useEffect(() => {
    console.log("[useGlobalShortcuts] Setting up global shortcut listeners");
    let cleaned = false;
    const stops: UnlistenFn[] = [];
    for (const [event, handler] of Object.entries(handlers)) {
      listen(event, (message) => handler(message.payload)).then(
        (stop) => (cleaned ? stop() : stops.push(stop)),
        (error) => console.error(`[useGlobalShortcuts] Cannot listen to ${event}:`, error),
      );
    }
    return () => {
      console.log("[useGlobalShortcuts] Cleaning up listeners");
      cleaned = true;
      stops.forEach((stop) => stop());
    };
  }, []);
}
