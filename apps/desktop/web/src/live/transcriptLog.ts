/** The live transcript as the store holds it (its text) and as the drawer shows it (its lines).
 *
 * A final result adds a line to the transcript, or makes its last line longer, once or more a
 * second for the whole meeting. Both are made here from the log of the transcript before: the new
 * text is the old one with pieces joined on, and the new lines share every block but the last
 * with the old ones. The engine joins strings without copying them, until something reads their
 * characters; so a result neither copies nor reads the whole transcript, and a long meeting does
 * not leave a transcript's worth of garbage for each of its lines. */

/** The most lines in one block. */
export const BLOCK_LINES = 100;

export interface TranscriptLog {
  /** The transcript: each line followed by a line feed, when it was made here. */
  readonly text: string;
  /** Its lines that are not blank, in order, in blocks of at most BLOCK_LINES. A block that
   * holds the same lines as in the log it was made from is the same array. */
  readonly blocks: readonly (readonly string[])[];
  /** The text before its last line, when the text is exactly its lines each followed by a line
   * feed; null when it has blank lines, does not end in a line feed, or has no line. */
  readonly head: string | null;
}

const isBlank = (line: string) => line.trim() === "";

function inBlocks(lines: readonly string[]): string[][] {
  const blocks: string[][] = [];
  for (let at = 0; at < lines.length; at += BLOCK_LINES) blocks.push(lines.slice(at, at + BLOCK_LINES));
  return blocks;
}

function lastLine(log: TranscriptLog): string {
  const block = log.blocks[log.blocks.length - 1]!;
  return block[block.length - 1]!;
}

/** The log of any text, read whole. */
function read(text: string): TranscriptLog {
  const stored = text.split("\n");
  const lines = stored.filter((line) => !isBlank(line));
  // Exactly its lines each with its line feed: no blank piece, and nothing after the last feed.
  const exact = lines.length > 0 && lines.length === stored.length - 1 && stored[stored.length - 1] === "";
  const head = exact ? text.slice(0, text.length - lines[lines.length - 1]!.length - 1) : null;
  return { text, blocks: inBlocks(lines), head };
}

// The logs made or read last: the transcript hook makes one, and the drawer then asks for the log
// of the same text. Two, so that a screen drawn with the transcript of a moment ago does not
// push out the newest.
let known: TranscriptLog[] = [];

function remember(log: TranscriptLog): TranscriptLog {
  known = [log, ...known.filter((other) => other !== log)].slice(0, 2);
  return log;
}

/** The log of `text`: one that was just made or asked for costs nothing, any other text is read. */
export function transcriptLog(text: string): TranscriptLog {
  // The same string is found without reading it; another of another length too.
  const found = known.find((log) => log.text === text);
  return remember(found ?? read(text));
}

function withLast(blocks: readonly (readonly string[])[], last: string): (readonly string[])[] {
  const kept = blocks.slice(0, -1);
  const block = blocks[blocks.length - 1]!;
  return [...kept, [...block.slice(0, -1), last]];
}

function withAdded(blocks: readonly (readonly string[])[], line: string): (readonly string[])[] {
  const block = blocks[blocks.length - 1];
  if (block === undefined || block.length === BLOCK_LINES) return [...blocks, [line]];
  return [...blocks.slice(0, -1), [...block, line]];
}

/** The transcript with `line` and a line feed added at its end. */
export function withLine(log: TranscriptLog, line: string): TranscriptLog {
  const text = `${log.text}${line}\n`;
  // Without a closing line feed the old last line and this one are one; a line feed inside the
  // line makes more than one. Both come only from a transcript set whole, and are read whole.
  if ((log.head === null && log.text !== "") || line.includes("\n") || isBlank(line)) return remember(read(text));
  return remember({ text, blocks: withAdded(log.blocks, line), head: log.text });
}

/** The transcript with a blank and `more` added to its last line, without its blank lines, and a
 * line feed after every line; `alone` and a line feed when no line is left. */
export function withLastLineLonger(log: TranscriptLog, more: string, alone: string): TranscriptLog {
  if (log.head !== null && !more.includes("\n")) {
    const longer = `${lastLine(log)} ${more}`;
    return remember({ text: `${log.head}${longer}\n`, blocks: withLast(log.blocks, longer), head: log.head });
  }
  const lines = log.text.split("\n").filter((line) => !isBlank(line));
  if (lines.length === 0) return remember(read(`${alone}\n`));
  lines[lines.length - 1] = `${lines[lines.length - 1]} ${more}`;
  return remember(read(`${lines.join("\n")}\n`));
}
