import { useEffect } from "react";
import { appStore } from "../store/appStore";
import { isActive } from "../store/types";
import { stopListeningAndEndSession } from "./sessionControl";

/** The meeting screen marks its question field with this attribute so the ask key can find it. */
export const QUESTION_FIELD_ATTRIBUTE = "data-question-field";

function onKeyDown(event: KeyboardEvent): void {
  const store = appStore.getState();
  if (event.key === "Escape") {
    if (store.showSettings) store.setShowSettings(false);
    return;
  }
  if (!(event.metaKey || event.ctrlKey) || !event.shiftKey) return;
  const key = event.key.toLowerCase();
  if (key === "s") {
    event.preventDefault();
    store.setShowSettings(!store.showSettings);
    return;
  }
  if (store.connectionState !== "ONLINE_READY") return;
  if (key === "n") {
    event.preventDefault();
    if (!isActive(store.session)) store.startSession().catch(() => undefined);
  } else if (key === "e") {
    event.preventDefault();
    if (isActive(store.session)) void stopListeningAndEndSession();
  } else if (key === "a") {
    event.preventDefault();
    // Only a field the user can see: not behind the collapsed bar or the saving overlay.
    if (store.isCollapsed || store.isEndingSession) return;
    const field = document.querySelector<HTMLElement>(`[${QUESTION_FIELD_ATTRIBUTE}]`);
    if (field !== null && field.closest("[inert]") === null) field.focus();
  }
}

/** The page's own keys: settings, new session, end session and the question field. */
export function useKeyboardShortcuts(): void {
  useEffect(() => {
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
