import { cleanup, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { ChatMessage } from "../store/types";
import { renderThemed } from "../test/render";
import { MessageBubble } from "./MessageBubble";

afterEach(cleanup);

function message(fields: Partial<ChatMessage>): ChatMessage {
  return {
    id: "m1",
    timestamp: new Date(2026, 0, 1, 9, 5).toISOString(),
    role: "assistant",
    type: "text",
    content: "",
    ...fields,
  };
}

describe("MessageBubble", () => {
  it("shows nothing for the user's own question", () => {
    const { container } = renderThemed(<MessageBubble message={message({ role: "user", content: "Q?" })} isStreaming={false} />);
    expect(container.textContent).toBe("");
  });

  it("shows an answer converted, with its local time, and a tag in it as text", () => {
    const { container } = renderThemed(
      <MessageBubble message={message({ content: "**Yes** <img src=x onerror=alert(1)>" })} isStreaming={false} />,
    );
    expect(container.querySelector("strong")!.textContent).toBe("Yes");
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("<img src=x onerror=alert(1)>");
    expect(container.textContent).toMatch(/09:05/);
    expect(container.querySelector("h1, h2")).toBeNull();
  });

  it.each<[ChatMessage["type"], string | null]>([
    ["screen-assist", "Screen Assist"],
    ["suggestion", "What to Say"],
    ["text", null],
    ["error", null],
  ])("a %s message has the badge %s", (type, badge) => {
    const { container } = renderThemed(<MessageBubble message={message({ type, content: "Error: x" })} isStreaming={false} />);
    const chips = Array.from(container.querySelectorAll(".MuiChip-root")).map((c) => c.textContent);
    expect(chips).toEqual(badge === null ? [] : [badge]);
    expect(screen.getByText("Error: x")).toBeTruthy();
  });

  it("a top heading of an answer is h1", () => {
    const { container } = renderThemed(<MessageBubble message={message({ content: "# Title" })} isStreaming={false} />);
    expect(container.querySelector("h1")!.textContent).toBe("Title");
  });

  it("shows the cursor only while streaming", () => {
    const { container, rerender } = renderThemed(<MessageBubble message={message({ content: "Hel" })} isStreaming />);
    expect(container.querySelector("[data-streaming-cursor]")!.textContent).toBe("|");
    rerender(<MessageBubble message={message({ content: "Hello" })} isStreaming={false} />);
    expect(container.querySelector("[data-streaming-cursor]")).toBeNull();
  });

  it.each([
    ["plain text", "It costs forty", "It costs forty"],
    ["a list item", "Two points:\n- the price", "the price"],
    ["strong text", "Say **this**", "this"],
  ])("puts the streaming cursor on the line of the text, after %s", (_, content, last) => {
    const { container } = renderThemed(<MessageBubble message={message({ content })} isStreaming />);
    const cursor = container.querySelector("[data-streaming-cursor]")!;
    expect(cursor.textContent).toBe("|");
    expect(cursor.previousSibling?.nodeType).toBe(Node.TEXT_NODE);
    expect(cursor.previousSibling!.textContent).toBe(last);
    expect(cursor.nextSibling).toBeNull();
  });
});
