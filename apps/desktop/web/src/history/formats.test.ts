import { describe, expect, it } from "vitest";
import { detailDuration, elapsed, rowDate, rowDuration } from "./formats";

describe("durations", () => {
  it.each<[number | null, string, string]>([
    [3725, "62:05", "1h 2m"],
    [60, "1:00", "1m 0s"],
    [125, "2:05", "2m 5s"],
    [65, "1:05", "1m 5s"],
    [59, "0:59", "59s"],
    [3600, "60:00", "1h 0m"],
    [0, "0:00", "0 min"],
    [null, "0:00", "0 min"],
  ])("%s s shows %s in a row and %s in the detail", (seconds, row, detail) => {
    expect(rowDuration(seconds)).toBe(row);
    expect(detailDuration(seconds)).toBe(detail);
  });
});

// Local times, so the cases hold in any time zone; the hour and minute in the locale's form.
const time = /(23:30|11:30\sPM)$/;

describe("dates in a row", () => {
  const now = new Date(2026, 2, 15, 9, 0);

  it("says Yesterday for 23:30 on the day before", () => {
    const text = rowDate(new Date(2026, 2, 14, 23, 30).toISOString(), now);
    expect(text).toMatch(/^Yesterday /);
    expect(text).toMatch(time);
  });

  it("says Today for a start earlier today, also just after midnight", () => {
    expect(rowDate(new Date(2026, 2, 15, 0, 5).toISOString(), now)).toMatch(/^Today (00:05|12:05\sAM)$/);
  });

  it("shows the short date for two days ago", () => {
    const text = rowDate(new Date(2026, 2, 13, 23, 30).toISOString(), now);
    expect(text).not.toMatch(/^(Today|Yesterday)/);
    expect(text).toMatch(/Mar/);
    expect(text).toMatch(/13/);
    expect(text).toMatch(time);
  });

  it("handles the first of a month", () => {
    expect(rowDate(new Date(2026, 1, 28, 8, 0).toISOString(), new Date(2026, 2, 1, 8, 0))).toMatch(/^Yesterday /);
  });
});

describe("the elapsed time of the active session", () => {
  it("counts minutes and seconds", () => {
    const start = new Date(2026, 0, 1, 10, 0, 0);
    expect(elapsed(start.toISOString(), new Date(2026, 0, 1, 11, 2, 5))).toBe("62:05");
    expect(elapsed(start.toISOString(), start)).toBe("0:00");
  });
});
