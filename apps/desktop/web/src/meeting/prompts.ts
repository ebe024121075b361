import type { LocalSession } from "../store/types";

export const TOO_LITTLE_TRANSCRIPT =
  "I need to hear more of the conversation first. Enable listening and wait for some transcript to accumulate.";
export const SCREEN_ASSIST_QUESTION = "What's on my screen? Help me.";
export const WHAT_TO_SAY_QUESTION = "What should I say?";
export const WHAT_TO_SAY_MIN_CHARS = 20;

export interface HistoryMessage {
  role: string;
  content: string;
  hasScreenshot: boolean;
}

/** The session's finished, non-empty messages as the answer commands take them. */
export function conversationHistory(session: LocalSession | null): HistoryMessage[] {
  if (session === null) return [];
  return session.messages
    .filter((m) => !m.isStreaming && m.content !== "")
    .map((m) => ({ role: m.role, content: m.content, hasScreenshot: m.hasScreenshot ?? false }));
}

/** What the other side said last: the text of the last non-blank line that begins "Them:". */
export function lastTheySaid(transcript: string): string {
  const lines = transcript.split("\n").filter((line) => line.trim() !== "");
  const last = lines.filter((line) => line.startsWith("Them:")).pop();
  return last === undefined ? "" : last.replace("Them:", "").trim();
}

/** The question that asks the model for the exact words to say next. */
export function whatToSayQuery(transcript: string, meetingContext: string | null): string {
  const said = lastTheySaid(transcript);
  const context = meetingContext ? `\nCONTEXT: This is a ${meetingContext}.` : "";
  return (
    "I'm in a live conversation and need help responding.\n\n" +
    "FULL CONVERSATION:\n" +
    `${transcript}\n\n` +
    (said !== "" ? `THEY JUST SAID/ASKED: "${said}"` : "I need to respond to continue the conversation.") +
    "\n" +
    context +
    "\n\n" +
    "IMPORTANT: Give me the EXACT words I should say to respond to what THEY just said.\n" +
    "- If they asked a question, ANSWER their question directly\n" +
    "- If they made a statement, respond appropriately to their point\n" +
    "- Do NOT give options or bullet points\n" +
    "- Do NOT explain what you're doing\n" +
    "- Just give me the words to say out loud\n" +
    "- Keep it natural and conversational (1-3 sentences)\n\n" +
    "What I should say:"
  );
}

/** The platform's modifier key as the page shows it. */
export function modifierKey(platform: string = navigator.platform): string {
  return platform.includes("Mac") ? "⌘" : "Ctrl";
}
