import type { EventHandler, NativeInterface, UnlistenFn } from "../bridge";

type Responder = (args: Record<string, unknown>) => unknown;

/**
 * Stands in for the shell's page-side interface in page tests: records every call, answers
 * commands from a table of responders, and delivers events to the handlers that are listening.
 */
export class FakeNative implements NativeInterface {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  readonly stopped: string[] = [];
  private readonly responders = new Map<string, Responder>();
  private readonly handlers = new Map<string, Set<EventHandler>>();

  /** Answers `name` with what `responder` returns; a responder that throws rejects the call. */
  on(name: string, responder: Responder): this {
    this.responders.set(name, responder);
    return this;
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args });
    const responder = this.responders.get(name);
    if (responder === undefined) return Promise.reject(`Command ${name} not found`);
    try {
      return Promise.resolve(responder(args));
    } catch (reason) {
      return Promise.reject(reason);
    }
  }

  listen(event: string, handler: EventHandler): Promise<UnlistenFn> {
    let set = this.handlers.get(event);
    if (set === undefined) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return Promise.resolve(() => {
      this.stopped.push(event);
      set.delete(handler);
    });
  }

  /** Sends an event to every handler listening to it, as the native side does. */
  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler({ event, payload });
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  /** Installs this fake as `window.__TAVELO__`; returns a function that removes it again. */
  install(): () => void {
    window.__TAVELO__ = this;
    return () => {
      delete window.__TAVELO__;
    };
  }
}
