import { invoke } from "../bridge";
import { randomId } from "./randomId";
import type { ChatMessage } from "./types";
import { now, type Slice } from "./state";

type AnswerOperations =
  | "askQuestion"
  | "setScreenAssistLoading"
  | "addMessage"
  | "updateMessage"
  | "appendToMessage"
  | "setStreaming";

/** The session's messages and the answer that streams into one of them. */
export const answersSlice: Slice<AnswerOperations> = (set, get) => {
  // Every change to a message gives a new session with a new message list, so screens that
  // watch the session see each change.
  const changeMessage = (id: string, change: (message: ChatMessage) => ChatMessage) => {
    const session = get().session;
    if (session === null || !session.messages.some((m) => m.id === id)) return;
    set({
      session: {
        ...session,
        messages: session.messages.map((m) => (m.id === id ? change(m) : m)),
      },
    });
  };

  return {
    async askQuestion(query) {
      set({ isAskLoading: true, lastAnswer: null });
      try {
        const result = await invoke<{ answer: string }>("ask_question", {
          authToken: get().authToken,
          query,
          summary: null,
          transcript: null,
        });
        set({ lastAnswer: result.answer, isAskLoading: false });
        return result.answer;
      } catch (error) {
        console.error("Ask question failed:", error);
        set({ isAskLoading: false });
        throw error;
      }
    },

    setScreenAssistLoading(flag) {
      set({ isScreenAssistLoading: flag });
    },

    addMessage(fields) {
      const id = randomId();
      const session = get().session;
      if (session !== null) {
        const message: ChatMessage = { ...fields, id, timestamp: now() };
        set({ session: { ...session, messages: [...session.messages, message] } });
      }
      return id;
    },

    updateMessage(id, changes) {
      changeMessage(id, (m) => ({ ...m, ...changes, id: m.id }));
    },

    appendToMessage(id, text) {
      changeMessage(id, (m) => ({ ...m, content: m.content + text }));
    },

    setStreaming(flag, id = null) {
      set({ isStreaming: flag, streamingMessageId: id });
    },
  };
};
