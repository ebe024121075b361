import { useEffect } from "react";
import { listen, type UnlistenFn } from "../bridge";
import { appStore } from "../store/appStore";

type EndListener = () => void;
const endListeners = new Set<EndListener>();

/** Calls `listener` whenever a streamed answer ends (done or failed); returns the unsubscribe. */
export function onAnswerEnded(listener: EndListener): () => void {
  endListeners.add(listener);
  return () => endListeners.delete(listener);
}

function answerEnded(): void {
  appStore.getState().setStreaming(false);
  for (const listener of [...endListeners]) listener();
}

const handlers: Record<string, (payload: unknown) => void> = {
  "llm-chunk": (payload) => {
    const id = appStore.getState().streamingMessageId;
    if (id !== null) appStore.getState().appendToMessage(id, String(payload ?? ""));
  },
  "llm-done": () => {
    const id = appStore.getState().streamingMessageId;
    if (id !== null) appStore.getState().updateMessage(id, { isStreaming: false });
    answerEnded();
  },
  "llm-error": (payload) => {
    const id = appStore.getState().streamingMessageId;
    if (id !== null) {
      appStore.getState().updateMessage(id, { isStreaming: false, content: `Error: ${String(payload)}`, type: "error" });
    }
    answerEnded();
  },
};

/**
 * The streamed-answer events, handled for the whole page rather than only while the meeting
 * screen shows: an answer that finishes while the settings are open still lands in its message,
 * and the page never stays busy because its end went unheard.
 */
export function useAnswerEvents(): void {
  useEffect(() => {
    let cleaned = false;
    const stops: UnlistenFn[] = [];
    for (const [event, handler] of Object.entries(handlers)) {
      listen(event, (message) => handler(message.payload)).then(
        (stop) => (cleaned ? stop() : stops.push(stop)),
        (error) => console.error(`Cannot listen to ${event}:`, error),
      );
    }
    return () => {
      cleaned = true;
      stops.forEach((stop) => stop());
    };
  }, []);
}
