/*
 * Stands in for the bridge module in page tests:
 *
 *   vi.mock("../bridge", () => import("../test/fakeBridge"));
 *
 * Every export of the bridge is here with the same shape. Commands, the opener and the window
 * operations all go to one FakeNative (`fake()`), so a test scripts and inspects them in one
 * place: window operations appear as the shell's "plugin:window|..." calls, the opener as
 * "plugin:opener|open_url".
 */
import type { EventHandler, UnlistenFn } from "../bridge";
import { FakeNative } from "./fakeNative";

export type {
  EventHandler,
  EventMessage,
  LogicalPosition,
  LogicalSize,
  NativeInterface,
  PhysicalPosition,
  PhysicalSize,
  UnlistenFn,
} from "../bridge";

let current = new FakeNative();

/** The fake that answers this test's calls. */
export function fake(): FakeNative {
  return current;
}

/** A fresh fake with no responders, calls or listeners. */
export function resetFake(): FakeNative {
  current = new FakeNative();
  return current;
}

function text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await current.invoke(name, args)) as T;
  } catch (reason) {
    throw text(reason);
  }
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return current.listen(event, handler as EventHandler);
}

export async function open(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

export async function startDragging(): Promise<void> {
  await invoke("plugin:window|start_dragging");
}

export function outerSize(): Promise<{ width: number; height: number }> {
  return invoke("plugin:window|outer_size");
}

export function outerPosition(): Promise<{ x: number; y: number }> {
  return invoke("plugin:window|outer_position");
}

export function scaleFactor(): Promise<number> {
  return invoke("plugin:window|scale_factor");
}

export async function setSize(size: { width: number; height: number }): Promise<void> {
  await invoke("plugin:window|set_size", { width: size.width, height: size.height });
}

export async function setPosition(position: { x: number; y: number }): Promise<void> {
  await invoke("plugin:window|set_position", { x: position.x, y: position.y });
}
