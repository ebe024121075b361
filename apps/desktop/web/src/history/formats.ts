// The texts of durations and dates in the session history, in the user's time zone and locale.

const DAY_MS = 86_400_000;
const TIME: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit" };

const pad2 = (n: number) => String(n).padStart(2, "0");

/** Minutes and two-digit seconds ("62:05"); no value or 0 is "0:00". */
export function rowDuration(seconds: number | null | undefined): string {
  if (!seconds) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${pad2(whole % 60)}`;
}

/** "Today 14:05", "Yesterday 23:30", or the short date with the time. */
export function rowDate(startedAt: string, now: Date = new Date()): string {
  const date = new Date(startedAt);
  if (Number.isNaN(date.getTime())) return "";
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const time = date.toLocaleTimeString(undefined, TIME);
  if (date.toDateString() === now.toDateString()) return `Today ${time}`;
  if (date.toDateString() === new Date(midnight.getTime() - DAY_MS).toDateString()) return `Yesterday ${time}`;
  return date.toLocaleString(undefined, { month: "short", day: "numeric", ...TIME });
}

/** Minutes and two-digit seconds since the start; never negative. */
export function elapsed(startedAt: string, now: Date = new Date()): string {
  const seconds = Math.max(0, Math.floor((now.getTime() - Date.parse(startedAt)) / 1000));
  if (Number.isNaN(seconds)) return "0:00";
  return `${Math.floor(seconds / 60)}:${pad2(seconds % 60)}`;
}

/** The long date of the detail: weekday, day, month, year and time. */
export function detailDate(startedAt: string): string {
  const date = new Date(startedAt);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleString(undefined, { weekday: "long", day: "numeric", month: "long", year: "numeric", ...TIME });
}

/** "0 min", "59s", "1m 5s" or "1h 2m". */
export function detailDuration(seconds: number | null | undefined): string {
  if (!seconds) return "0 min";
  const whole = Math.floor(seconds);
  if (whole < 60) return `${whole}s`;
  if (whole < 3600) return `${Math.floor(whole / 60)}m ${whole % 60}s`;
  return `${Math.floor(whole / 3600)}h ${Math.floor((whole % 3600) / 60)}m`;
}
