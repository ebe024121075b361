import { outerPosition, outerSize, scaleFactor, setPosition, setSize } from "../bridge";

// The expanded window's geometry in logical pixels, kept across collapses in local storage.
export const EXPANDED_WIDTH_KEY = "tavelo_expanded_width";
export const EXPANDED_HEIGHT_KEY = "tavelo_expanded_height";
export const EXPANDED_X_KEY = "tavelo_expanded_x";
export const EXPANDED_Y_KEY = "tavelo_expanded_y";

export const COLLAPSED_WIDTH = 440;
export const COLLAPSED_HEIGHT = 44;
export const DEFAULT_WIDTH = 900;
export const DEFAULT_HEIGHT = 520;

// A missing, empty, zero or unreadable value counts as absent (0).
function storedNumber(key: string): number {
  const text = localStorage.getItem(key);
  if (text === null) return 0;
  const value = Number(text);
  return Number.isFinite(value) ? value : 0;
}

/**
 * Remembers the window's geometry and shrinks it to the bar, centred under the old window's
 * middle. `markCollapsed` runs once the geometry is stored and before the window changes.
 */
export async function collapseWindow(markCollapsed: () => void): Promise<void> {
  const [size, position, scale] = await Promise.all([outerSize(), outerPosition(), scaleFactor()]);
  const width = size.width / scale;
  const height = size.height / scale;
  const x = position.x / scale;
  const y = position.y / scale;
  localStorage.setItem(EXPANDED_WIDTH_KEY, String(width));
  localStorage.setItem(EXPANDED_HEIGHT_KEY, String(height));
  localStorage.setItem(EXPANDED_X_KEY, String(x));
  localStorage.setItem(EXPANDED_Y_KEY, String(y));
  const left = x + (width - COLLAPSED_WIDTH) / 2;
  markCollapsed();
  await Promise.all([
    setSize({ width: COLLAPSED_WIDTH, height: COLLAPSED_HEIGHT }),
    setPosition({ x: left, y }),
  ]);
}

/** Gives the window back its stored geometry; the position only when both edges are known. */
export async function expandWindow(): Promise<void> {
  const width = storedNumber(EXPANDED_WIDTH_KEY) || DEFAULT_WIDTH;
  const height = storedNumber(EXPANDED_HEIGHT_KEY) || DEFAULT_HEIGHT;
  const x = storedNumber(EXPANDED_X_KEY);
  const y = storedNumber(EXPANDED_Y_KEY);
  const requests = [setSize({ width, height })];
  if (x !== 0 && y !== 0) requests.push(setPosition({ x, y }));
  await Promise.all(requests);
}
