/*
 * The page's only way to the native side. Nothing else in the page knows how calls travel, so
 * tests of screens and of the store replace this one module.
 *
 * Contract with the native shell
 * ------------------------------
 * Before the page's own script runs, the shell installs the global object `window.__TAVELO__`:
 *
 *   invoke(name: string, args: object): Promise<unknown>
 *     Calls one command. `args` is a JSON object with lower-camel-case keys (an empty object when
 *     the command takes none). The promise resolves with the command's JSON result (null for
 *     commands that return nothing) and rejects with the error text, a string.
 *
 *   listen(event: string, handler: (message: { event: string; payload: unknown }) => void)
 *       : Promise<() => void>
 *     Subscribes to a named event sent to any window. The handler receives the event's name and
 *     its JSON payload. The promise resolves with a function that ends the subscription; calling
 *     it more than once is harmless.
 *
 * The system's own commands go through `invoke` under their names (for example
 * "ask_question_streaming"). The shell's facilities go through the same `invoke` under
 * "plugin:<facility>|<operation>"; the page uses exactly these, each on its own (calling) window:
 *
 *   "plugin:window|start_dragging"   {}                  -> null   starts a move of the window by
 *                                                                  the mouse (primary button held)
 *   "plugin:window|outer_size"       {}                  -> { width, height }  physical pixels
 *   "plugin:window|outer_position"   {}                  -> { x, y }           physical pixels
 *   "plugin:window|scale_factor"     {}                  -> number (physical per logical pixel)
 *   "plugin:window|set_size"         { width, height }   -> null   logical pixels
 *   "plugin:window|set_position"     { x, y }            -> null   logical pixels
 *   "plugin:opener|open_url"         { url }             -> null   opens the address with the
 *                                                                  desktop's default handler
 *
 * A facility call outside the window's grant is rejected by the shell with
 * "Command {name} not allowed by ACL"; an unknown system command with "Command {name} not found".
 */

/** What the shell's page-side interface offers; the page keeps its own copy of this shape. */
export interface EventMessage<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (message: EventMessage<T>) => void;

export type UnlistenFn = () => void;

export interface NativeInterface {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __TAVELO__?: NativeInterface;
  }
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface LogicalSize {
  width: number;
  height: number;
}

export interface LogicalPosition {
  x: number;
  y: number;
}

const MISSING_INTERFACE = "the native interface window.__TAVELO__ is not installed";

// Looked up at every call rather than at load, so the page keeps working whichever of the two
// scripts the web view runs first, and tests can install a fake after importing this module.
function nativeInterface(): NativeInterface | undefined {
  const candidate = typeof window === "undefined" ? undefined : window.__TAVELO__;
  if (
    candidate === undefined ||
    candidate === null ||
    typeof candidate.invoke !== "function" ||
    typeof candidate.listen !== "function"
  ) {
    return undefined;
  }
  return candidate;
}

// Callers always get a string, whatever the native side or a broken promise handed back.
function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    const json = JSON.stringify(reason);
    if (json !== undefined) return json;
  } catch {
    // Not serialisable: fall through to the plain conversion.
  }
  return String(reason);
}

/** Calls a command; rejects with the command's error text. */
export async function invoke<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const native = nativeInterface();
  if (native === undefined) {
    throw `Cannot call ${name}: ${MISSING_INTERFACE}`;
  }
  try {
    return (await native.invoke(name, args)) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

/** Subscribes to an event; resolves with the function that ends the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
): Promise<UnlistenFn> {
  const native = nativeInterface();
  if (native === undefined) {
    throw `Cannot listen to ${event}: ${MISSING_INTERFACE}`;
  }
  let stop: unknown;
  try {
    stop = await native.listen(event, handler as EventHandler);
  } catch (reason) {
    throw errorText(reason);
  }
  if (typeof stop !== "function") {
    throw `Cannot listen to ${event}: the native side gave no way to stop listening`;
  }
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    (stop as UnlistenFn)();
  };
}

/** Opens an address in the desktop's default handler (the browser for web addresses). */
export async function open(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function malformed(operation: string, value: unknown): string {
  let shown: string;
  try {
    shown = JSON.stringify(value) ?? String(value);
  } catch {
    shown = String(value);
  }
  return `The window operation ${operation} gave an unexpected result: ${shown}`;
}

async function readPair<K extends string>(
  operation: string,
  first: K,
  second: K,
): Promise<Record<K, number>> {
  const value = await invoke<unknown>(`plugin:window|${operation}`);
  if (typeof value === "object" && value !== null) {
    const record = value as Record<string, unknown>;
    const a = record[first];
    const b = record[second];
    if (isFiniteNumber(a) && isFiniteNumber(b)) {
      return { [first]: a, [second]: b } as Record<K, number>;
    }
  }
  throw malformed(operation, value);
}

/** Starts moving the page's window with the mouse; call it from a primary-button press. */
export async function startDragging(): Promise<void> {
  await invoke("plugin:window|start_dragging");
}

/** The window's outer size in physical pixels. */
export function outerSize(): Promise<PhysicalSize> {
  return readPair("outer_size", "width", "height");
}

/** The window's outer position (top-left corner) in physical pixels. */
export function outerPosition(): Promise<PhysicalPosition> {
  return readPair("outer_position", "x", "y");
}

/** Physical pixels per logical pixel on the window's monitor. */
export async function scaleFactor(): Promise<number> {
  const value = await invoke<unknown>("plugin:window|scale_factor");
  if (isFiniteNumber(value) && value > 0) return value;
  throw malformed("scale_factor", value);
}

/** Resizes the window; the size is in logical pixels. */
export async function setSize(size: LogicalSize): Promise<void> {
  await invoke("plugin:window|set_size", { width: size.width, height: size.height });
}

/** Moves the window's top-left corner; the position is in logical pixels. */
export async function setPosition(position: LogicalPosition): Promise<void> {
  await invoke("plugin:window|set_position", { x: position.x, y: position.y });
}
