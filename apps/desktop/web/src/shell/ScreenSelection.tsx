import { startTransition, useEffect, useState } from "react";
import { LoginScreen } from "../screens/LoginScreen";
import { SessionDetail } from "../history/SessionDetail";
import { SessionView } from "../meeting/SessionView";
import { SettingsScreen } from "../settings/SettingsScreen";
import { ConnectingScreen, LoadingScreen, OfflineScreen } from "../screens/StatusScreens";
import { appStore } from "../store/appStore";
import type { AuthUser } from "../store/types";
import { markReady } from "./sessionControl";

function completeSignIn(user: AuthUser): void {
  appStore.getState().setUser(user);
  markReady();
}

/** Exactly one screen, chosen from the store in order of precedence. */
export function ScreenSelection() {
  // The first screen after start-up is rendered in the background, in slices between which the
  // page's other work (command replies, events) goes on; the loading screen stays until it is
  // ready. Rendered at once, its first mount held the page for some 30 ms. A flag of its own that
  // turns once: only the first screen waits for the background render, later auth checks show at
  // once.
  const authChecked = appStore((s) => !s.isAuthChecking);
  const [firstScreenShown, setFirstScreenShown] = useState(authChecked);
  useEffect(() => {
    if (authChecked && !firstScreenShown) startTransition(() => setFirstScreenShown(true));
  }, [authChecked, firstScreenShown]);
  const isAuthChecking = !authChecked || !firstScreenShown;
  const signedIn = appStore((s) => s.user !== null);
  const connectionState = appStore((s) => s.connectionState);
  const currentView = appStore((s) => s.currentView);

  if (isAuthChecking) return <LoadingScreen />;
  if (!signedIn) return <LoginScreen onSignedIn={completeSignIn} />;
  if (connectionState === "OFFLINE_LOCKED") return <OfflineScreen />;
  if (connectionState !== "ONLINE_READY") return <ConnectingScreen />;
  if (currentView === "settings") return <SettingsScreen />;
  if (currentView === "session-detail") return <SessionDetail />;
  return <SessionView />;
}
