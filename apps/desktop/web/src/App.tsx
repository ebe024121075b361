import { useEffect, useRef } from "react";
import { useAnswerEvents } from "./answers/useAnswerEvents";
import { AppShell, ContentArea } from "./shell/AppShell";
import { HeaderBar } from "./shell/HeaderBar";
import { ScreenSelection } from "./shell/ScreenSelection";
import { useGlobalShortcuts } from "./shell/useGlobalShortcuts";
import { useKeyboardShortcuts } from "./shell/useKeyboardShortcuts";
import { appStore } from "./store/appStore";

/** The root of the page: starts it, keeps its shortcuts, and frames the chosen screen. */
export function App() {
  useKeyboardShortcuts();
  useGlobalShortcuts();
  useAnswerEvents();

  const started = useRef(false);
  useEffect(() => {
    // Start-up runs once per page load, even if the effect is set up a second time.
    if (!started.current) {
      started.current = true;
      void appStore.getState().initializeApp();
    }
    return appStore.getState().startHealthCheck();
  }, []);

  return (
    <AppShell>
      <HeaderBar />
      <ContentArea>
        <ScreenSelection />
      </ContentArea>
    </AppShell>
  );
}
