import { describe, expect, it } from "vitest";
import { conversationHistory, lastTheySaid, modifierKey, whatToSayQuery } from "./prompts";

const TAIL =
  "IMPORTANT: Give me the EXACT words I should say to respond to what THEY just said.\n" +
  "- If they asked a question, ANSWER their question directly\n" +
  "- If they made a statement, respond appropriately to their point\n" +
  "- Do NOT give options or bullet points\n" +
  "- Do NOT explain what you're doing\n" +
  "- Just give me the words to say out loud\n" +
  "- Keep it natural and conversational (1-3 sentences)\n\n" +
  "What I should say:";

describe("the What to Say query", () => {
  it("quotes the last Them line and names the meeting type", () => {
    const transcript = "Them: Hello there\nYou: Hi\nThem:   What is your  biggest strength?  \nYou: Well\n";
    expect(whatToSayQuery(transcript, "job interview")).toBe(
      "I'm in a live conversation and need help responding.\n\n" +
        "FULL CONVERSATION:\n" +
        transcript +
        "\n\n" +
        'THEY JUST SAID/ASKED: "What is your  biggest strength?"\n' +
        "\nCONTEXT: This is a job interview." +
        "\n\n" +
        TAIL,
    );
  });

  it("asks to continue without a Them line, and has no context for General", () => {
    const transcript = "You: I think we should start with the budget.\n";
    expect(whatToSayQuery(transcript, null)).toBe(
      "I'm in a live conversation and need help responding.\n\n" +
        "FULL CONVERSATION:\n" +
        transcript +
        "\n\n" +
        "I need to respond to continue the conversation.\n" +
        "\n\n" +
        TAIL,
    );
  });

  it.each([
    ["Them: first\nYou: b\nThem: second\n\n  \n", "second"],
    ["You: Them: not theirs\n", ""],
    ["Them:\n", ""],
    ["Them: a Them: b\n", "a Them: b"],
  ])("takes the last thing they said from %j", (transcript, said) => {
    expect(lastTheySaid(transcript)).toBe(said);
  });
});

describe("the conversation history", () => {
  it("keeps finished, non-empty messages in order", () => {
    const message = (id: string, extra: object) => ({ id, timestamp: "t", role: "user" as const, type: "text" as const, content: id, ...extra });
    const session = {
      id: "s",
      startedAt: "t",
      messages: [
        message("q1", {}),
        message("a1", { role: "assistant", hasScreenshot: true }),
        message("", { role: "assistant" }),
        message("streaming", { role: "assistant", isStreaming: true }),
        message("Error: x", { role: "assistant", type: "error", isStreaming: false }),
      ],
    };
    expect(conversationHistory(session)).toEqual([
      { role: "user", content: "q1", hasScreenshot: false },
      { role: "assistant", content: "a1", hasScreenshot: true },
      { role: "assistant", content: "Error: x", hasScreenshot: false },
    ]);
    expect(conversationHistory(null)).toEqual([]);
  });
});

describe("the modifier key", () => {
  it.each([
    ["MacIntel", "⌘"],
    ["Linux x86_64", "Ctrl"],
    ["Win32", "Ctrl"],
    ["", "Ctrl"],
  ])("is right for %j", (platform, key) => {
    expect(modifierKey(platform)).toBe(key);
  });
});
