import { act, render, renderHook } from "@testing-library/react";
import fc from "fast-check";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BLOCK_LINES, transcriptLog, withLastLineLonger, withLine, type TranscriptLog } from "../live/transcriptLog";
import { FinalLines, splitLine, useDrawnBlocks, type TranscriptLine } from "./TranscriptLines";

// What the transcript goes through in a meeting: a new speaker's line, the same speaker going on,
// and being cleared or replaced as a whole; over more than one block of lines.
const step = fc.oneof(
  fc.record({ kind: fc.constant("line" as const), text: fc.constantFrom("You: hi", "Them: so", "noise", "You:   ", "Them:") }),
  fc.record({ kind: fc.constant("more" as const), text: fc.constantFrom("there", "and then", "x") }),
  fc.record({ kind: fc.constant("replace" as const), text: fc.constantFrom("", "You: a\nThem: b\n", "\n\nThem: c\n") }),
);

function apply(log: TranscriptLog, s: { kind: string; text: string }): TranscriptLog {
  if (s.kind === "line") return withLine(log, s.text);
  if (s.kind === "replace") return transcriptLog(s.text);
  return withLastLineLonger(log, s.text, `You: ${s.text}`);
}

// Lines in blocks, as a transcript's log holds them.
const inBlocks = (lines: TranscriptLine[]) =>
  Array.from({ length: Math.ceil(lines.length / BLOCK_LINES) }, (_, i) => lines.slice(i * BLOCK_LINES, (i + 1) * BLOCK_LINES));

// The drawer's lines of a transcript, read whole.
const linesOf = (transcript: string) =>
  transcript
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map(splitLine)
    .filter((line) => line !== null);

describe("the drawer's lines of a growing transcript", () => {
  it("are the lines of the whole transcript after every change", () => {
    fc.assert(
      fc.property(fc.array(step, { maxLength: 260 }), (steps) => {
        let log = transcriptLog("");
        const { result, rerender } = renderHook(({ l }) => useDrawnBlocks(l.blocks), { initialProps: { l: log } });
        for (const s of steps) {
          log = apply(log, s);
          rerender({ l: log });
          expect(result.current.flat()).toEqual(linesOf(log.text));
        }
      }),
      { numRuns: 30 },
    );
  });

  it("keeps the lines before the last one as they were when a line is added or the last grows", () => {
    let log = transcriptLog("You: hello\nThem: there\n");
    const { result, rerender } = renderHook(({ l }) => useDrawnBlocks(l.blocks), { initialProps: { l: log } });
    const [hello, there] = result.current[0]!;
    log = withLine(log, "You: again");
    rerender({ l: log });
    expect(result.current[0]![0]).toBe(hello);
    expect(result.current[0]![1]).toBe(there);
    log = withLastLineLonger(log, "and again", "You: and again");
    rerender({ l: log });
    expect(result.current[0]!.map((l) => l.text)).toEqual(["hello", "there", "again and again"]);
    expect(result.current[0]![1]).toBe(there);
    // Another transcript is read afresh.
    rerender({ l: transcriptLog("Them: there\n") });
    expect(result.current).toEqual([[{ label: "Them", tone: "them", text: "there" }]]);
  });

  it("gives a block that did not change as it was, and the same blocks for the same log", () => {
    let log = transcriptLog("");
    for (let i = 0; i < 150; i += 1) log = withLine(log, `${i % 2 ? "Them" : "You"}: line ${i}`);
    const { result, rerender } = renderHook(({ l }) => useDrawnBlocks(l.blocks), { initialProps: { l: log } });
    const before = result.current;
    rerender({ l: log });
    expect(result.current).toBe(before);
    rerender({ l: withLine(log, "You: one more") });
    expect(result.current[0]).toBe(before[0]);
    expect(result.current[1]).toHaveLength(51);
  });

  it("labels each kind of stored line", () => {
    const { result } = renderHook(() => useDrawnBlocks(transcriptLog("You: a\n\nThem:   b\nnoise\nYou:   \nThem: c: d\n").blocks));
    expect(result.current.flat()).toEqual([
      { label: "You", tone: "you", text: "a" },
      { label: "Them", tone: "them", text: "b" },
      { label: "Them", tone: "other", text: "noise" },
      { label: "Them", tone: "them", text: "c: d" },
    ]);
  });
});

describe("the drawer's rows of final lines", () => {
  const rowsOf = (root: HTMLElement) =>
    Array.from(root.querySelectorAll("[data-transcript-line=final]")).map((row) => ({
      tone: row.firstElementChild!.getAttribute("data-transcript-label"),
      label: row.firstElementChild!.textContent,
      text: row.lastElementChild!.textContent,
      kind: row.lastElementChild!.hasAttribute("data-transcript-text") ? "text" : "?",
    }));
  const shown = (lines: TranscriptLine[]) => lines.map((l) => ({ tone: l.tone, label: l.label, text: l.text, kind: "text" }));

  const line = fc.record({
    label: fc.constantFrom("You" as const, "Them" as const),
    tone: fc.constantFrom("you" as const, "them" as const, "other" as const),
    text: fc.constantFrom("hi", "so", "and then", "x"),
  });
  // A change of the lines as the transcript makes them: some lines kept as they were (the same
  // objects), the rest new, over more than one block of rows.
  const change = fc.record({ keep: fc.nat({ max: 260 }), added: fc.array(line, { maxLength: 120 }) });

  it("show the lines, in order, after every change", () => {
    fc.assert(
      fc.property(fc.array(change, { maxLength: 8 }), (changes) => {
        let lines: TranscriptLine[] = [];
        const { container, rerender, unmount } = render(<FinalLines blocks={inBlocks(lines)} />);
        for (const c of changes) {
          lines = [...lines.slice(0, c.keep), ...c.added];
          rerender(<FinalLines blocks={inBlocks(lines)} />);
          expect(rowsOf(container)).toEqual(shown(lines));
        }
        unmount();
      }),
      { numRuns: 40 },
    );
  });

  it("leave the rows of unchanged lines in place", () => {
    const first = [
      { label: "You" as const, tone: "you" as const, text: "hello" },
      { label: "Them" as const, tone: "them" as const, text: "there" },
    ];
    const { container, rerender } = render(<FinalLines blocks={inBlocks(first)} />);
    const before = Array.from(container.querySelectorAll("[data-transcript-line=final]"));
    rerender(<FinalLines blocks={inBlocks([first[0]!, { ...first[1]!, text: "there and on" }])} />);
    const after = Array.from(container.querySelectorAll("[data-transcript-line=final]"));
    expect(after[0]).toBe(before[0]);
    expect(rowsOf(container).map((r) => r.text)).toEqual(["hello", "there and on"]);
  });
});

// The engine's intersection observer as the drawer's blocks see it: which blocks are near the
// drawer's view is set by the test, and a block's state goes to the observers watching it when the
// test flushes, as the engine reports after its next layout (and once for a block just observed).
class FakeIntersectionObserver {
  static all: FakeIntersectionObserver[] = [];
  static near = new Map<Element, boolean>();
  static height = new Map<Element, number>();
  private watched = new Set<Element>();
  private pending = new Set<Element>();

  constructor(private readonly callback: IntersectionObserverCallback) {
    FakeIntersectionObserver.all.push(this);
  }
  observe(target: Element) {
    this.watched.add(target);
    this.pending.add(target);
  }
  unobserve(target: Element) {
    this.watched.delete(target);
    this.pending.delete(target);
  }
  disconnect() {
    this.watched.clear();
    this.pending.clear();
  }
  takeRecords() {
    return [];
  }
  static set(target: Element, near: boolean) {
    FakeIntersectionObserver.near.set(target, near);
    for (const o of FakeIntersectionObserver.all) if (o.watched.has(target)) o.pending.add(target);
  }
  static flush() {
    for (const o of FakeIntersectionObserver.all) {
      const targets = [...o.pending];
      o.pending.clear();
      for (const target of targets) {
        const entry = {
          target,
          isIntersecting: FakeIntersectionObserver.near.get(target) ?? true,
          boundingClientRect: { height: FakeIntersectionObserver.height.get(target) ?? 1500 },
        } as unknown as IntersectionObserverEntry;
        act(() => o.callback([entry], o as unknown as IntersectionObserver));
      }
    }
  }
}

describe("the drawer's blocks far out of its view", () => {
  beforeEach(() => {
    FakeIntersectionObserver.all = [];
    FakeIntersectionObserver.near.clear();
    FakeIntersectionObserver.height.clear();
    vi.stubGlobal("IntersectionObserver", FakeIntersectionObserver);
  });
  afterEach(() => vi.unstubAllGlobals());

  const lines = (count: number, from = 0): TranscriptLine[] =>
    Array.from({ length: count }, (_, i) => ({
      label: (from + i) % 2 ? "Them" : "You",
      tone: (from + i) % 2 ? "them" : "you",
      text: `line ${from + i}`,
    }));
  const texts = (root: HTMLElement) =>
    Array.from(root.querySelectorAll("[data-transcript-line=final] > [data-transcript-text]")).map((t) => t.textContent);
  const blocksOf = (root: HTMLElement) => Array.from(root.querySelectorAll<HTMLElement>("[data-transcript-block]"));
  const inDrawer = (children: ReactNode) => <div data-testid="drawer">{children}</div>;

  it("lose their rows but keep their height, and have them back in order when near the view again", () => {
    const all = lines(250);
    const { container } = render(inDrawer(<FinalLines blocks={inBlocks(all)} />));
    const [first, second] = blocksOf(container);
    FakeIntersectionObserver.height.set(first!, 1234.5);
    FakeIntersectionObserver.set(first!, false);
    FakeIntersectionObserver.set(second!, false);
    FakeIntersectionObserver.flush();
    expect(first!.children).toHaveLength(0);
    expect(first!.style.height).toBe("1234.5px");
    expect(second!.children).toHaveLength(0);
    expect(texts(container)).toEqual(all.slice(200).map((l) => l.text));

    FakeIntersectionObserver.set(first!, true);
    FakeIntersectionObserver.flush();
    expect(first!.style.height).toBe("");
    expect(texts(container)).toEqual([...all.slice(0, 100), ...all.slice(200)].map((l) => l.text));
    FakeIntersectionObserver.set(second!, true);
    FakeIntersectionObserver.flush();
    expect(texts(container)).toEqual(all.map((l) => l.text));
  });

  it("never take out the last block, which grows, nor one that is not laid out", () => {
    const { container, rerender } = render(inDrawer(<FinalLines blocks={inBlocks(lines(150))} />));
    const [first, last] = blocksOf(container);
    FakeIntersectionObserver.height.set(first!, 0);
    FakeIntersectionObserver.set(first!, false);
    FakeIntersectionObserver.set(last!, false);
    FakeIntersectionObserver.flush();
    expect(texts(container)).toHaveLength(150);

    // Once a line starts a block after it, the block that was last and is out of range goes.
    rerender(inDrawer(<FinalLines blocks={inBlocks([...lines(150), ...lines(60, 150)])} />));
    FakeIntersectionObserver.flush();
    expect(last!.children).toHaveLength(0);
    expect(texts(container)).toEqual([...lines(100), ...lines(10, 200)].map((l) => l.text));
  });

  it("are drawn again with their new lines when the transcript changes under them", () => {
    const { container, rerender } = render(inDrawer(<FinalLines blocks={inBlocks(lines(250))} />));
    const [first] = blocksOf(container);
    FakeIntersectionObserver.set(first!, false);
    FakeIntersectionObserver.flush();
    expect(first!.children).toHaveLength(0);
    const other = lines(250, 1000);
    rerender(inDrawer(<FinalLines blocks={inBlocks(other)} />));
    expect(first!.style.height).toBe("");
    expect(texts(container)).toEqual(other.map((l) => l.text));
  });
});
