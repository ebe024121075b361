import { invoke } from "../bridge";
import { appStore } from "../store/appStore";

/**
 * Ends the active session the way the header's stop button and the end key do: live
 * transcription is stopped first (ending a session leaves it running otherwise), then the
 * session ends with its summary whether or not the stop worked.
 */
export async function stopListeningAndEndSession(): Promise<void> {
  if (appStore.getState().isListening) {
    try {
      await invoke("stop_deepgram_streaming");
      appStore.getState().setListening(false);
    } catch (error) {
      console.error("Failed to stop listening:", error);
    }
  }
  appStore.getState().endSession();
}

/** Marks the page ready: online, with no connection error. */
export function markReady(): void {
  appStore.setState({ connectionState: "ONLINE_READY", connectionError: null });
}

/** The text to show for a failure that may be an error object or the native side's string. */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
