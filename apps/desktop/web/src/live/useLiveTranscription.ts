import { useCallback, useEffect, useRef } from "react";
import { invoke, listen, type UnlistenFn } from "../bridge";
import { appStore, isEndRequested } from "../store/appStore";
import type { AppStore } from "../store/state";
import type { Suggestion } from "../store/types";
import { transcriptLog, withLastLineLonger, withLine } from "./transcriptLog";

export const SUGGESTION_FIRST_MS = 5_000;
export const SUGGESTION_REPEAT_MS = 15_000;
export const SUGGESTION_MIN_CHARS = 50;
// How long one suggestion request may hold back the next.
export const SUGGESTION_WAIT_LIMIT_MS = 60_000;
let suggestionWaitLimitMs = SUGGESTION_WAIT_LIMIT_MS;

/** Sets how long an unanswered suggestion request holds back the next one (tests shorten it). */
export function setSuggestionWaitLimit(ms: number = SUGGESTION_WAIT_LIMIT_MS): void {
  suggestionWaitLimitMs = ms;
}

type Speaker = string;

export interface TranscriptPayload {
  speaker: Speaker;
  text: string;
  is_final: boolean;
  confidence?: number;
}

export function speakerLabel(speaker: Speaker): "You" | "Them" {
  return speaker === "you" ? "You" : "Them";
}

// A stop sent without waiting for it (the screen went away, or a start came back unwanted); a new
// start waits for it, so the native side never sees the two out of order.
let pendingStop: Promise<unknown> | null = null;
// How many meeting screens hold the hook now. A start that completes when none is left, or
// after the user asked to end the session, is stopped again: nothing would listen to it.
let screensShown = 0;
// One start at a time for the whole page, also across a screen that went and came back.
let starting = false;

// The suggestion request on its way, if any. The native side gives each one a thread and no
// time limit, so the page never has two out at once. One that is never answered must not hold
// back every later one: it is let go when listening stops, when the transcript or the session is
// cleared, when the session ends, and once it has waited longer than the limit. A reply to a
// request let go is dropped.
interface SuggestionRequest {
  sentAt: number;
}
let suggestionInFlight: SuggestionRequest | null = null;

// Whether the conversation that a request was sent for is over: listening stopped, the
// transcript cleared, the session cleared, replaced or ended.
function conversationLeft(now: AppStore, before: AppStore): boolean {
  if (!now.isListening) return true;
  if (now.liveTranscript === "" && before.liveTranscript !== "") return true;
  if (now.session?.id !== before.session?.id) return true;
  if (now.session?.endedAt !== undefined && before.session?.endedAt === undefined) return true;
  return isEndRequested(now.session);
}

function stopInBackground(): void {
  const stop = invoke("stop_deepgram_streaming").then(
    () => console.log("[useLiveTranscription] Deepgram streaming stopped"),
    (error) => console.error("[useLiveTranscription] Failed to stop Deepgram:", error),
  );
  pendingStop = stop;
  void stop.finally(() => {
    if (pendingStop === stop) pendingStop = null;
  });
}

function listeningUnwanted(): boolean {
  return screensShown === 0 || isEndRequested(appStore.getState().session);
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

/** Live transcription of both audio sources and the reply suggestions that go with it. */
export function useLiveTranscription() {
  const isListening = appStore((s) => s.isListening);
  const suggestions = appStore((s) => s.suggestions);
  const meetingContext = appStore((s) => s.meetingContext);
  const authToken = appStore((s) => s.authToken);
  const clearLiveTranscript = appStore((s) => s.clearLiveTranscript);

  const lastFinalSpeaker = useRef<Speaker | null>(null);
  const lastSuggested = useRef("");

  const startListening = useCallback(async () => {
    const store = appStore.getState();
    console.log("[useLiveTranscription] startListening called, connectionState:", store.connectionState);
    if (store.connectionState !== "ONLINE_READY") {
      console.log("[useLiveTranscription] Not online, cannot start");
      return;
    }
    if (starting) {
      console.log("[useLiveTranscription] Already starting, skipping duplicate call");
      return;
    }
    if (isEndRequested(store.session)) return;
    starting = true;
    try {
      if (pendingStop !== null) await pendingStop;
      console.log("[useLiveTranscription] Invoking start_deepgram_streaming...");
      await invoke("start_deepgram_streaming");
      if (listeningUnwanted()) {
        stopInBackground();
        return;
      }
      appStore.getState().setListening(true);
      lastFinalSpeaker.current = null;
      appStore.getState().setInterimText("");
      console.log("[useLiveTranscription] Deepgram streaming started!");
    } catch (error) {
      console.error("[useLiveTranscription] Failed to start Deepgram:", error);
      window.alert(`Failed to start transcription: ${errorText(error)}`);
    } finally {
      starting = false;
    }
  }, []);

  const stopListening = useCallback(async () => {
    try {
      await invoke("stop_deepgram_streaming");
      appStore.getState().setListening(false);
      lastFinalSpeaker.current = null;
      appStore.getState().setInterimText("");
      console.log("[useLiveTranscription] Deepgram streaming stopped");
    } catch (error) {
      console.error("[useLiveTranscription] Failed to stop Deepgram:", error);
    }
  }, []);

  // The transcript listener exists exactly while listening.
  useEffect(() => {
    if (!isListening) return;
    let stop: UnlistenFn | null = null;
    let gone = false;
    const onTranscript = (payload: TranscriptPayload) => {
      const text = (payload.text ?? "").trim();
      if (text === "") return;
      const label = speakerLabel(payload.speaker);
      console.log(`[useLiveTranscription] ${label}:`, payload.is_final ? "FINAL" : "interim", text);
      const store = appStore.getState();
      if (!payload.is_final) {
        store.setInterimText(`${label}: ${text}`);
        return;
      }
      // Made from the transcript's log, so that neither the whole transcript is copied nor read.
      const log = transcriptLog(store.liveTranscript);
      const line = `${label}: ${text}`;
      if (lastFinalSpeaker.current === payload.speaker && log.text !== "") {
        store.setLiveTranscript(withLastLineLonger(log, text, line).text);
      } else {
        store.setLiveTranscript(withLine(log, line).text);
        lastFinalSpeaker.current = payload.speaker;
      }
      store.setInterimText("");
    };
    listen<TranscriptPayload>("deepgram-transcript", (message) => onTranscript(message.payload)).then(
      (unlisten) => {
        if (gone) {
          unlisten();
          return;
        }
        stop = unlisten;
        console.log("[useLiveTranscription] Transcript event listener setup");
      },
      (error) => console.error("[useLiveTranscription] Cannot listen to transcripts:", error),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [isListening]);

  // Reply suggestions: 5 s after the last change, and every 15 s while nothing changes.
  useEffect(() => {
    if (!isListening) return;
    const fetchSuggestions = async () => {
      const store = appStore.getState();
      const transcript = store.liveTranscript;
      if (!store.isListening || transcript.length < SUGGESTION_MIN_CHARS) return;
      if (transcript === lastSuggested.current) return;
      if (suggestionInFlight !== null) {
        const waited = performance.now() - suggestionInFlight.sentAt;
        if (waited <= suggestionWaitLimitMs) return;
        console.warn("[useLiveTranscription] No suggestions after", Math.round(waited), "ms, asking again");
        suggestionInFlight = null;
      }
      const request: SuggestionRequest = { sentAt: performance.now() };
      const letGo = () => {
        if (suggestionInFlight === request) suggestionInFlight = null;
      };
      // A reply for a conversation the user has left meanwhile is not kept.
      const watch = appStore.subscribe((now, before) => {
        if (conversationLeft(now, before)) letGo();
      });
      suggestionInFlight = request;
      try {
        const texts = await invoke<string[]>("get_conversation_suggestions", {
          authToken: store.authToken,
          transcript,
          context: store.meetingContext,
        });
        if (suggestionInFlight !== request) return;
        const at = Date.now();
        const list: Suggestion[] = texts.map((text, index) => ({
          id: `suggestion-${at}-${index}`,
          text,
          timestamp: new Date(at).toISOString(),
        }));
        appStore.getState().setSuggestions(list);
        lastSuggested.current = transcript;
        console.log("[useLiveTranscription] Got suggestions:", texts);
      } catch (error) {
        console.error("[useLiveTranscription] Failed to get suggestions:", error);
      } finally {
        letGo();
        watch();
      }
    };
    let first: ReturnType<typeof setTimeout> | undefined;
    let repeat: ReturnType<typeof setInterval> | undefined;
    const stop = () => {
      clearTimeout(first);
      clearInterval(repeat);
    };
    const start = () => {
      stop();
      first = setTimeout(fetchSuggestions, SUGGESTION_FIRST_MS);
      repeat = setInterval(fetchSuggestions, SUGGESTION_REPEAT_MS);
    };
    start();
    // A change of the transcript starts both afresh, followed in the store rather than by drawing
    // the screen that holds this hook again for each final result.
    const unwatch = appStore.subscribe((now, before) => {
      if (now.liveTranscript !== before.liveTranscript) start();
    });
    return () => {
      unwatch();
      stop();
    };
  }, [isListening, meetingContext, authToken]);

  // Leaving the meeting screen while listening stops the streaming: nothing would record what
  // the microphone hears meanwhile, and coming back to the session starts listening again.
  useEffect(() => {
    screensShown += 1;
    return () => {
      screensShown -= 1;
      if (!appStore.getState().isListening) return;
      appStore.getState().setListening(false);
      appStore.getState().setInterimText("");
      stopInBackground();
    };
  }, []);

  return {
    isListening,
    startListening,
    stopListening,
    // Both read when asked, not followed: final and interim results come several times a
    // second, and the screen that holds this hook would be drawn again for each. The drawer
    // follows the store itself.
    get liveTranscript() {
      return appStore.getState().liveTranscript;
    },
    get interimText() {
      return appStore.getState().interimText;
    },
    suggestions,
    clearLiveTranscript,
  };
}
