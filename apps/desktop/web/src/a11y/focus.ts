import { useEffect, useLayoutEffect, type DependencyList, type RefObject } from "react";

/**
 * Marks an element that takes the focus without being a control (a scrolling region, a screen's
 * heading, a message that stands for an empty screen); the theme draws the focus ring on it.
 */
export const FOCUS_TARGET = "data-focus-target";

/** Marks the heading a screen's focus falls back to while the screen has no control yet. */
export const SCREEN_HEADING = "data-screen-heading";

const TABBABLE = [
  "button:not([disabled])",
  "a[href]",
  "input:not([disabled]):not([type='hidden'])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(", ");

/**
 * Whether the focus has gone nowhere: to the body, with an element that has left the page, or to
 * a screen's fallback heading (so that the screen's first control takes it once it appears).
 */
export function focusIsLost(doc: Document): boolean {
  const active = doc.activeElement;
  return active === null || active === doc.body || !active.isConnected || active.hasAttribute(SCREEN_HEADING);
}

function reachable(element: Element): boolean {
  return element.closest("[inert], [aria-hidden='true']") === null && !element.hasAttribute("disabled");
}

/**
 * Gives the focus to the screen in `container` when it has gone nowhere: to its first control,
 * or else to its element marked as the place to land, or else to its heading. A focus that sits
 * on a control already is left where it is.
 */
export function focusScreen(container: HTMLElement | null): void {
  if (container === null || !container.isConnected || !focusIsLost(container.ownerDocument)) return;
  const candidates = [
    ...container.querySelectorAll<HTMLElement>(TABBABLE),
    ...container.querySelectorAll<HTMLElement>(`[${FOCUS_TARGET}='landing']`),
    ...container.querySelectorAll<HTMLElement>(`[${SCREEN_HEADING}]`),
  ];
  candidates.find(reachable)?.focus();
}

/**
 * The focus follows the screen: when the screen in `ref` is shown, and whenever `deps` change
 * (its controls came or went), a focus that went nowhere lands on it.
 */
export function useScreenFocus(ref: RefObject<HTMLElement | null>, deps: DependencyList = []): void {
  useEffect(() => {
    focusScreen(ref.current);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}

/**
 * While the element in `ref` is shown, everything else of the page is inert: the siblings of the
 * element and of each of its ancestors up to the body. Only what this made inert is freed again.
 */
export function useInertAround(ref: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const element = ref.current;
    if (element === null) return;
    const body = element.ownerDocument.body;
    const made: Element[] = [];
    for (let node: Element = element; node !== body && node.parentElement !== null; node = node.parentElement) {
      for (const sibling of node.parentElement.children) {
        if (sibling === node || sibling.hasAttribute("inert") || sibling instanceof HTMLScriptElement) continue;
        sibling.setAttribute("inert", "");
        made.push(sibling);
      }
    }
    return () => made.forEach((sibling) => sibling.removeAttribute("inert"));
  }, [ref]);
}
