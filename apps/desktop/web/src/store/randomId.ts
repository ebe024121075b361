/**
 * A short random identifier: the base-36 digits of a uniform random number in [0, 1) after the
 * leading "0.", at most 13 of them. Identifiers stay on the page, so no stronger source is needed.
 */
export function randomId(random: () => number = Math.random): string {
  for (;;) {
    const digits = random().toString(36).substring(2, 15);
    // Only an exact zero gives no digits; draw again rather than hand out an empty id.
    if (digits.length > 0) return digits;
  }
}
