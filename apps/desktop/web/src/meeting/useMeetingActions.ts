import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen, type UnlistenFn } from "../bridge";
import { onAnswerEnded } from "../answers/useAnswerEvents";
import { appStore } from "../store/appStore";
import { isActive } from "../store/types";
import {
  conversationHistory,
  SCREEN_ASSIST_QUESTION,
  TOO_LITTLE_TRANSCRIPT,
  WHAT_TO_SAY_MIN_CHARS,
  WHAT_TO_SAY_QUESTION,
  whatToSayQuery,
} from "./prompts";

// Lets a session that the same shortcut starts take its place in the store first.
export const SHORTCUT_WAIT_MS = 50;

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function failAnswer(id: string, error: unknown): void {
  appStore.getState().updateMessage(id, { content: `Error: ${String(error)}`, isStreaming: false, type: "error" });
  appStore.getState().setStreaming(false);
}

/**
 * The meeting screen's three ways to an answer (a typed question, screen assist and What to
 * Say), and the two assist shortcuts, for as long as the screen is shown.
 */
export function useMeetingActions() {
  const [whatToSayRunning, setWhatToSayRunning] = useState(false);
  // Read by handlers that run between redraws.
  const whatToSayRef = useRef(false);

  const setRunning = useCallback((flag: boolean) => {
    whatToSayRef.current = flag;
    setWhatToSayRunning(flag);
  }, []);

  useEffect(() => onAnswerEnded(() => setRunning(false)), [setRunning]);

  const screenAssist = useCallback(async () => {
    await wait(SHORTCUT_WAIT_MS);
    const store = appStore.getState();
    if (!isActive(store.session) || store.isStreaming) return;
    const history = conversationHistory(store.session);
    store.addMessage({ role: "user", type: "screen-assist", content: SCREEN_ASSIST_QUESTION, hasScreenshot: true });
    const id = store.addMessage({
      role: "assistant",
      type: "screen-assist",
      content: "",
      isStreaming: true,
      hasScreenshot: true,
    });
    store.setStreaming(true, id);
    try {
      await invoke("trigger_screen_assist", { conversationHistory: history });
    } catch (error) {
      failAnswer(id, error);
    }
  }, []);

  const whatToSay = useCallback(async () => {
    const store = appStore.getState();
    if (!isActive(store.session) || store.isStreaming || whatToSayRef.current) return;
    const transcript = store.liveTranscript;
    if (transcript.length < WHAT_TO_SAY_MIN_CHARS) {
      store.addMessage({ role: "assistant", type: "text", content: TOO_LITTLE_TRANSCRIPT });
      return;
    }
    setRunning(true);
    const history = conversationHistory(store.session);
    const query = whatToSayQuery(transcript, store.meetingContext);
    store.addMessage({ role: "user", type: "suggestion", content: WHAT_TO_SAY_QUESTION });
    const id = store.addMessage({ role: "assistant", type: "suggestion", content: "", isStreaming: true });
    store.setStreaming(true, id);
    try {
      await invoke("ask_question_streaming", { query, summary: null, transcript, conversationHistory: history });
    } catch (error) {
      failAnswer(id, error);
      setRunning(false);
    }
  }, [setRunning]);

  /** Sends a typed question; false when there is nothing to send or an answer streams. */
  const ask = useCallback((text: string): boolean => {
    const store = appStore.getState();
    const query = text.trim();
    if (query === "" || store.isStreaming || store.session === null) return false;
    const history = conversationHistory(store.session);
    store.addMessage({ role: "user", type: "text", content: query });
    const id = store.addMessage({ role: "assistant", type: "text", content: "", isStreaming: true });
    store.setStreaming(true, id);
    invoke("ask_question_streaming", {
      query,
      summary: null,
      transcript: store.liveTranscript === "" ? null : store.liveTranscript,
      conversationHistory: history,
    }).catch((error) => failAnswer(id, error));
    return true;
  }, []);

  useEffect(() => {
    const handlers: Record<string, () => void> = {
      "screen-assist-triggered": () => void screenAssist(),
      "suggest-response-triggered": () => {
        void wait(SHORTCUT_WAIT_MS).then(() => {
          const store = appStore.getState();
          if (store.session !== null && !store.isStreaming) void whatToSay();
        });
      },
    };
    let cleaned = false;
    const stops: UnlistenFn[] = [];
    for (const [event, handler] of Object.entries(handlers)) {
      listen(event, () => handler()).then(
        (stop) => (cleaned ? stop() : stops.push(stop)),
        (error) => console.error(`Cannot listen to ${event}:`, error),
      );
    }
    return () => {
      cleaned = true;
      stops.forEach((stop) => stop());
    };
  }, [screenAssist, whatToSay]);

  return { ask, screenAssist, whatToSay, whatToSayRunning };
}
