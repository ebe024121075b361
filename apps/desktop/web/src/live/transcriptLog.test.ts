import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { BLOCK_LINES, transcriptLog, withLastLineLonger, withLine, type TranscriptLog } from "./transcriptLog";

// The transcript as the hook has always made it, from the whole text: a new line is added with
// its line feed; the same speaker going on rebuilds the text from its lines that are not blank,
// the last one longer, each with its line feed (the line alone when none is left).
function addedLine(transcript: string, line: string): string {
  return `${transcript}${line}\n`;
}
function wentOn(transcript: string, more: string, alone: string): string {
  const lines = transcript.split("\n").filter((line) => line.trim() !== "");
  if (lines.length === 0) return `${alone}\n`;
  lines[lines.length - 1] = `${lines[lines.length - 1]} ${more}`;
  return `${lines.join("\n")}\n`;
}
const linesOf = (transcript: string) => transcript.split("\n").filter((line) => line.trim() !== "");

// Lines as a speech service may send them, odd ones among them (blank, with line feeds inside),
// and transcripts set as a whole (blank lines, no closing line feed).
const text = fc.constantFrom("You: hi", "Them: so", "Them: a\nb", "You: a\n\n", "  ", "x", "and then", "more\nlines");
const step = fc.oneof(
  { weight: 4, arbitrary: fc.record({ kind: fc.constant("line" as const), text }) },
  { weight: 4, arbitrary: fc.record({ kind: fc.constant("more" as const), text }) },
  {
    weight: 1,
    arbitrary: fc.record({
      kind: fc.constant("whole" as const),
      text: fc.constantFrom("", "\n", "You: a\nThem: b\n", "\n\nThem: c\n", "You: no line feed", "You: a\n  \nThem: b\n"),
    }),
  },
);

function expectConsistent(log: TranscriptLog) {
  expect(log.blocks.flat()).toEqual(linesOf(log.text));
  log.blocks.forEach((block, index) => {
    expect(block.length).toBeGreaterThan(0);
    if (index < log.blocks.length - 1) expect(block).toHaveLength(BLOCK_LINES);
  });
  if (log.head !== null) {
    const last = log.blocks.at(-1)!.at(-1)!;
    expect(log.text).toBe(`${log.head}${last}\n`);
  }
}

describe("the transcript's log", () => {
  it("makes the text the hook always made, and holds its lines, after any results", () => {
    fc.assert(
      fc.property(fc.array(step, { maxLength: 320 }), (steps) => {
        let log = transcriptLog("");
        let expected = "";
        for (const s of steps) {
          if (s.kind === "line") {
            log = withLine(log, s.text);
            expected = addedLine(expected, s.text);
          } else if (s.kind === "more") {
            log = withLastLineLonger(log, s.text, `You: ${s.text}`);
            expected = wentOn(expected, s.text, `You: ${s.text}`);
          } else {
            log = transcriptLog(s.text);
            expected = s.text;
          }
          expect(log.text).toBe(expected);
          expectConsistent(log);
        }
      }),
      { numRuns: 60 },
    );
  });

  it("shares every block but the last with the log it was made from", () => {
    let log = transcriptLog("");
    for (let i = 0; i < 250; i += 1) log = withLine(log, `${i % 2 ? "Them" : "You"}: line ${i}`);
    const added = withLine(log, "You: one more");
    expect(added.blocks.slice(0, 2)).toEqual(log.blocks.slice(0, 2));
    added.blocks.slice(0, 2).forEach((block, i) => expect(block).toBe(log.blocks[i]));
    const longer = withLastLineLonger(added, "and on", "You: and on");
    longer.blocks.slice(0, 2).forEach((block, i) => expect(block).toBe(log.blocks[i]));
    expect(longer.blocks[2]!.at(-1)).toBe("You: one more and on");
    // A line after a full block starts a block of its own.
    let full = transcriptLog("");
    for (let i = 0; i < BLOCK_LINES; i += 1) full = withLine(full, `You: ${i}`);
    const next = withLine(full, "Them: next");
    expect(next.blocks[0]).toBe(full.blocks[0]);
    expect(next.blocks[1]).toEqual(["Them: next"]);
  });

  it("gives the log just made for its own text, and reads any other text", () => {
    const made = withLine(transcriptLog("You: a\n"), "Them: b");
    expect(transcriptLog(made.text)).toBe(made);
    // The text of a moment ago is still known too.
    const next = withLine(made, "You: c");
    expect(transcriptLog(made.text)).toBe(made);
    expect(transcriptLog(next.text)).toBe(next);
    expect(transcriptLog("Them: other\n").blocks).toEqual([["Them: other"]]);
  });
});
