import { vi } from "vitest";

export type Level = "log" | "warn" | "error";

/** Silences the console and records each line as its level and arguments. */
export function captureConsole(): { lines: [Level, ...unknown[]][]; texts(level?: Level): string[] } {
  const lines: [Level, ...unknown[]][] = [];
  for (const level of ["log", "warn", "error"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      lines.push([level, ...args]);
    });
  }
  return {
    lines,
    // The first argument of each line (the system's own text), optionally of one level.
    texts: (level) => lines.filter((l) => level === undefined || l[0] === level).map((l) => String(l[1])),
  };
}

/** Lets pending promise callbacks run (the fake answers at once). */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; ++i) await Promise.resolve();
}
