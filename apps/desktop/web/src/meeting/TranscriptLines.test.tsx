import { renderHook } from "@testing-library/react";
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { transcriptLines, useTranscriptLines } from "./TranscriptLines";

// What the transcript goes through in a meeting: a new speaker's line, the same speaker going on
// (the last line rebuilt longer, as the live transcript hook does), and being cleared or replaced.
const step = fc.oneof(
  fc.record({ kind: fc.constant("line" as const), text: fc.constantFrom("You: hi", "Them: so", "noise", "You:   ", " ", "Them:") }),
  fc.record({ kind: fc.constant("more" as const), text: fc.constantFrom("there", "and then", "x") }),
  fc.record({ kind: fc.constant("replace" as const), text: fc.constantFrom("", "You: a\nThem: b\n", "\n\nThem: c\n") }),
);

function apply(transcript: string, s: { kind: string; text: string }): string {
  if (s.kind === "line") return `${transcript}${s.text}\n`;
  if (s.kind === "replace") return s.text;
  const lines = transcript.split("\n").filter((line) => line.trim() !== "");
  if (lines.length === 0) return `You: ${s.text}\n`;
  lines[lines.length - 1] = `${lines[lines.length - 1]} ${s.text}`;
  return `${lines.join("\n")}\n`;
}

describe("the drawer's lines of a growing transcript", () => {
  it("are the lines of the whole transcript after every change", () => {
    fc.assert(
      fc.property(fc.array(step, { maxLength: 20 }), (steps) => {
        let transcript = "";
        const { result, rerender } = renderHook(({ t }) => useTranscriptLines(t), { initialProps: { t: transcript } });
        for (const s of steps) {
          transcript = apply(transcript, s);
          rerender({ t: transcript });
          expect(result.current).toEqual(transcriptLines(transcript));
        }
      }),
      { numRuns: 50 },
    );
  });

  it("keeps the lines before the last one as they were when a line is added or the last grows", () => {
    const { result, rerender } = renderHook(({ t }) => useTranscriptLines(t), {
      initialProps: { t: "You: hello\nThem: there\n" },
    });
    const [hello, there] = result.current;
    rerender({ t: "You: hello\nThem: there\nYou: again\n" });
    expect(result.current[0]).toBe(hello);
    expect(result.current[1]).toBe(there);
    rerender({ t: "You: hello\nThem: there\nYou: again and again\n" });
    expect(result.current.map((l) => l.text)).toEqual(["hello", "there", "again and again"]);
    expect(result.current[1]).toBe(there);
    // A transcript that does not begin with the earlier one is read afresh.
    rerender({ t: "Them: there\n" });
    expect(result.current).toEqual([{ label: "Them", tone: "them", text: "there" }]);
  });

  it("labels each kind of stored line", () => {
    expect(transcriptLines("You: a\n\nThem:   b\nnoise\nYou:   \nThem: c: d\n")).toEqual([
      { label: "You", tone: "you", text: "a" },
      { label: "Them", tone: "them", text: "b" },
      { label: "Them", tone: "other", text: "noise" },
      { label: "Them", tone: "them", text: "c: d" },
    ]);
  });
});
