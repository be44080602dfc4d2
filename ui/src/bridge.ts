// The page's one door to the back end. Two adapters behind the same
// call/listen API:
//   - window: the desktop shell's script-message handler "nightloom", which
//     answers a JSON text {ok, value}; events arrive through
//     window.__nightloomSetEventHandler;
//   - http: the development server below its token path, with fetch for
//     commands and an EventSource for events.
// `call` resolves with the command's value and rejects with its error value
// (a text for nearly every command), or with `ConnectionLost` when the
// back end could not be reached or went away before it answered.

import { ConnectionLost } from "./connection";
import { namePage } from "./page_locks";

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface Bridge {
  readonly kind: "window" | "http";
  call<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: EventHandler): Unlisten;
}

interface Envelope {
  ok: boolean;
  value: unknown;
}

interface ShellInfo {
  kind: "window";
  version: string;
}

declare global {
  interface Window {
    __NIGHTLOOM_SHELL__?: ShellInfo;
    __nightloomSetEventHandler?: (f: (name: string, payload: unknown) => void) => void;
    __nightloomCloseRequested?: () => boolean | Promise<boolean>;
    webkit?: { messageHandlers: Record<string, { postMessage(message: string): Promise<string> }> };
  }
}

class Listeners {
  private readonly byName = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): Unlisten {
    let set = this.byName.get(event);
    if (!set) {
      set = new Set();
      this.byName.set(event, set);
    }
    set.add(handler);
    return () => set.delete(handler);
  }

  deliver(event: string, payload: unknown): void {
    for (const handler of this.byName.get(event) ?? []) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`listener of ${event} failed`, e);
      }
    }
  }
}

function settle<T>(envelope: Envelope): T {
  if (envelope.ok) return envelope.value as T;
  throw envelope.value;
}

class WindowBridge implements Bridge {
  readonly kind = "window" as const;
  private readonly listeners = new Listeners();

  constructor() {
    window.__nightloomSetEventHandler?.((name, payload) => this.listeners.deliver(name, payload));
  }

  async call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const handler = window.webkit?.messageHandlers.nightloom;
    if (!handler) throw "The window's command channel is missing.";
    const text = await handler.postMessage(JSON.stringify({ command, args }));
    return settle<T>(JSON.parse(text) as Envelope);
  }

  listen(event: string, handler: EventHandler): Unlisten {
    return this.listeners.add(event, handler);
  }
}

/// The development server's address below its token: the token is the first
/// path segment, and everything lives below it.
export function httpBase(): string {
  return location.pathname.replace(/[^/]*$/, "");
}

class HttpBridge implements Bridge {
  readonly kind = "http" as const;
  private readonly listeners = new Listeners();
  private readonly base = httpBase();
  /// This page's name for the server, new with every load: the server shows
  /// a page only the jobs and file dialogs its own commands started, so that
  /// several tabs on one server each see their own. The event stream also
  /// names the page this one replaced on a reload: the server then ends that
  /// page's work at once and hands its open file dialog over.
  private readonly naming = namePage();
  private readonly page = this.naming.page;
  private opening: Promise<EventSource> | null = null;

  async call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    let response: Response;
    let envelope: Envelope;
    try {
      response = await fetch(`${this.base}invoke/${encodeURIComponent(command)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Nightloom-Page": this.page },
        body: JSON.stringify(args),
      });
      if (response.status === 403) throw "The server refused the request (wrong or missing token).";
      envelope = (await response.json()) as Envelope;
    } catch (e) {
      // A network failure (fetch and a cut-off body both end in a TypeError).
      if (e instanceof TypeError) throw new ConnectionLost(e.message);
      throw e;
    }
    return settle<T>(envelope);
  }

  listen(event: string, handler: EventHandler): Unlisten {
    void this.connect();
    return this.listeners.add(event, handler);
  }

  /// Resolves once the event stream is open (tests wait for it).
  async ready(): Promise<void> {
    const source = await this.connect();
    if (source.readyState === EventSource.OPEN) return;
    return new Promise((resolve) => source.addEventListener("open", () => resolve(), { once: true }));
  }

  private connect(): Promise<EventSource> {
    this.opening ??= this.naming.replaces.then((replaces) => {
      const named = `page=${encodeURIComponent(this.page)}` + (replaces ? `&replaces=${encodeURIComponent(replaces)}` : "");
      const source = new EventSource(`${this.base}events?${named}`);
      source.onmessage = (m: MessageEvent<string>) => {
        const e = JSON.parse(m.data) as { event: string; payload: unknown };
        this.listeners.deliver(e.event, e.payload);
      };
      return source;
    });
    return this.opening;
  }
}

function makeBridge(): Bridge {
  return window.__NIGHTLOOM_SHELL__?.kind === "window" ? new WindowBridge() : new HttpBridge();
}

export const bridge: Bridge = makeBridge();

/// Waits until events can arrive (the HTTP stream is open; the window's
/// channel always is).
export function eventsReady(): Promise<void> {
  return bridge instanceof HttpBridge ? bridge.ready() : Promise.resolve();
}

/// The page's answer to a close request: false keeps the window open.
export function onCloseRequested(decide: () => boolean | Promise<boolean>): void {
  window.__nightloomCloseRequested = decide;
}
