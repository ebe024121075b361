import { memo, useLayoutEffect, useRef } from "react";

export interface TranscriptLine {
  label: "You" | "Them";
  tone: "you" | "them" | "other";
  text: string;
}

/** One stored line as the drawer shows it, or null when nothing is left of it to show. */
export function splitLine(line: string): TranscriptLine | null {
  const tone = line.startsWith("You:") ? "you" : line.startsWith("Them:") ? "them" : "other";
  const text = line.replace(/^(You:|Them:)\s*/, "");
  if (text.trim() === "") return null;
  return { label: tone === "you" ? "You" : "Them", tone, text };
}

/** The interim line as the drawer shows it: labelled "You" only when it begins "You:". */
export function interimLine(interimText: string): TranscriptLine | null {
  if (interimText === "") return null;
  const line = splitLine(interimText);
  return line === null ? null : { ...line, label: interimText.startsWith("You:") ? "You" : "Them" };
}

// The looks of every line are set once on the drawer's body, not on each line: a meeting has
// thousands of lines, and each one of its own styled elements would be styled, kept and redrawn.
export const transcriptLineSx = {
  // A block holds its rows' margins inside it, so that its height is the same with its rows
  // taken out (see LineBlock).
  "& [data-transcript-block]": { display: "flow-root" },
  "& [data-transcript-line]": { mb: 1, fontSize: 13, lineHeight: 1.5 },
  "& [data-transcript-label]": { fontSize: 11, fontWeight: 700, mr: 0.75 },
  '& [data-transcript-label="you"]': { color: "primary.main" },
  '& [data-transcript-label="them"]': { color: "secondary.main" },
  '& [data-transcript-label="other"]': { color: "text.disabled" },
  '& [data-transcript-line="final"] > [data-transcript-text]': { color: "text.primary", fontStyle: "normal" },
  '& [data-transcript-line="interim"] > [data-transcript-text]': { color: "text.secondary", fontStyle: "italic" },
} as const;

interface RowProps extends TranscriptLine {
  interim: boolean;
}

// Drawn again only when its own line changes (the last line grows while one speaker goes on).
export const LineRow = memo(function LineRow({ label, tone, text, interim }: RowProps) {
  return (
    <div data-transcript-line={interim ? "interim" : "final"}>
      <span data-transcript-label={tone}>{label}</span>
      <span data-transcript-text="">{text}</span>
    </div>
  );
});

function setRow(row: Element, line: TranscriptLine, drawn: TranscriptLine | undefined): void {
  const label = row.firstElementChild!;
  const text = row.lastElementChild!;
  if (drawn?.tone !== line.tone) label.setAttribute("data-transcript-label", line.tone);
  if (drawn?.label !== line.label) label.textContent = line.label;
  if (drawn?.text !== line.text) text.textContent = line.text;
}

function newRow(line: TranscriptLine): HTMLElement {
  const row = document.createElement("div");
  row.setAttribute("data-transcript-line", "final");
  const label = document.createElement("span");
  const text = document.createElement("span");
  text.setAttribute("data-transcript-text", "");
  row.append(label, text);
  setRow(row, line, undefined);
  return row;
}

/** Brings the rows of `block`, which show the lines `drawn`, to the lines `lines`: rows of lines
 * that are still the same object are not touched. */
export function drawLines(block: Element, drawn: readonly TranscriptLine[], lines: readonly TranscriptLine[]): void {
  const rows = block.children;
  for (let index = 0; index < lines.length; index += 1) {
    const line = lines[index]!;
    if (index >= rows.length) block.appendChild(newRow(line));
    else if (drawn[index] !== line) setRow(rows[index]!, line, drawn[index]);
  }
  while (rows.length > lines.length) block.lastElementChild!.remove();
}

// Blocks far out of the drawer's view are parked: their rows are taken out and the block keeps
// only its height. A long meeting then holds the rows, and the engine their layout (some 10 KiB a
// line), of what is near the view rather than of every line said. A parked block is drawn again
// before it scrolls into view: the margin is two views above and below.
const PARK_MARGIN = "200% 0px";

interface Parking {
  parked: boolean;
  observer: IntersectionObserver | null;
}

// The rows of final lines are made here rather than by React: a long meeting has thousands of
// them, and each one as React elements would keep its own fibers and props in the script heap
// (several kilobytes a line), which made the heap, and so each collection, grow with the meeting.
// The rows are the same elements as the interim line's (LineRow).
const LineBlock = memo(function LineBlock({ lines, last }: { lines: TranscriptLine[]; last: boolean }) {
  const block = useRef<HTMLDivElement>(null);
  const drawn = useRef<readonly TranscriptLine[]>([]);
  const current = useRef({ lines, last });
  current.current = { lines, last };
  const parking = useRef<Parking>({ parked: false, observer: null });

  // Shows `shown` in the block, parked or not (a parked block has no rows to keep).
  const draw = (element: HTMLDivElement, shown: TranscriptLine[]) => {
    parking.current.parked = false;
    element.style.height = "";
    drawLines(element, drawn.current, shown);
    drawn.current = shown;
  };

  // A parked block whose lines change is drawn again: its height is not known without them.
  useLayoutEffect(() => draw(block.current!, lines), [lines]);

  useLayoutEffect(() => {
    const element = block.current!;
    const root = element.parentElement;
    if (typeof IntersectionObserver === "undefined" || root === null) return;
    const observer = new IntersectionObserver(
      (entries) => {
        const entry = entries[entries.length - 1]!;
        const state = parking.current;
        if (entry.isIntersecting && state.parked) {
          draw(element, current.current.lines);
        } else if (!entry.isIntersecting && !state.parked && !current.current.last && entry.boundingClientRect.height > 0) {
          // The last block is never parked: it is the one that grows. Nor is a block that is
          // not laid out (a drawer out of the page): it has no height to keep.
          element.style.height = `${entry.boundingClientRect.height}px`;
          element.replaceChildren();
          drawn.current = [];
          state.parked = true;
        }
      },
      { root, rootMargin: PARK_MARGIN },
    );
    parking.current.observer = observer;
    observer.observe(element);
    return () => {
      observer.disconnect();
      parking.current.observer = null;
    };
  }, []);

  // A block that is no longer the last may already be out of range: it is looked at again.
  useLayoutEffect(() => {
    const observer = parking.current.observer;
    if (last || observer === null) return;
    observer.unobserve(block.current!);
    observer.observe(block.current!);
  }, [last]);

  // How many lines it stands for, also while parked.
  return <div ref={block} data-transcript-block="" data-lines={lines.length} />;
});

interface DrawnBlock {
  stored: readonly string[];
  // What each stored line shows, or null for one with nothing to show.
  each: readonly (TranscriptLine | null)[];
  lines: TranscriptLine[];
}

function drawBlock(stored: readonly string[], before: DrawnBlock | undefined): DrawnBlock {
  const each = stored.map((line, index) =>
    before !== undefined && index < before.stored.length && before.stored[index] === line
      ? (before.each[index] ?? null)
      : splitLine(line),
  );
  return { stored, each, lines: each.filter((line): line is TranscriptLine => line !== null) };
}

/** The drawer's lines of the transcript's blocks of stored lines, block by block. A block of the
 * same stored lines as before gives the same lines; in a block that changed, the stored lines
 * that are still the same keep their lines. */
export function useDrawnBlocks(blocks: readonly (readonly string[])[]): TranscriptLine[][] {
  const drawn = useRef<{ blocks: readonly (readonly string[])[]; each: DrawnBlock[]; lines: TranscriptLine[][] } | null>(
    null,
  );
  const before = drawn.current;
  if (before !== null && before.blocks === blocks) return before.lines;
  const each = blocks.map((stored, index) => {
    const old = before?.each[index];
    return old?.stored === stored ? old : drawBlock(stored, old);
  });
  drawn.current = { blocks, each, lines: each.map((block) => block.lines) };
  return drawn.current.lines;
}

/** The final lines, in their blocks: a block whose lines are the same array as before is not drawn
 * again, so a new line redraws its own block only, however long the meeting. */
export const FinalLines = memo(function FinalLines({ blocks }: { blocks: readonly TranscriptLine[][] }) {
  return blocks.map((lines, index) => <LineBlock key={index} lines={lines} last={index === blocks.length - 1} />);
});
