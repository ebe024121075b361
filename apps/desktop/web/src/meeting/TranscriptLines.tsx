import { memo, useMemo } from "react";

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

/** The drawer's lines of a stored transcript, blank and empty ones left out. */
export function transcriptLines(transcript: string): TranscriptLine[] {
  const lines: TranscriptLine[] = [];
  for (const stored of transcript.split("\n")) {
    if (stored.trim() === "") continue;
    const line = splitLine(stored);
    if (line !== null) lines.push(line);
  }
  return lines;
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

/** The final lines: redrawn when the transcript changes, never for an interim result. */
export const FinalLines = memo(function FinalLines({ lines }: { lines: TranscriptLine[] }) {
  // Lines are only ever added at the end or the whole transcript replaced, so a line's place
  // names it steadily.
  return lines.map((line, index) => <LineRow key={index} {...line} interim={false} />);
});

/** The parsed final lines of a transcript, computed again only when it changes. */
export function useTranscriptLines(transcript: string): TranscriptLine[] {
  return useMemo(() => transcriptLines(transcript), [transcript]);
}
