// The page's one door to the back end. Two adapters behind the same
// call/listen API:
//   - window: the desktop shell's script-message handler "nightloom", which
//     answers a JSON text {ok, value}; events arrive through
//     window.__nightloomSetEventHandler;
//   - http: the development server below its token path, with fetch for
//     commands and an EventSource for events, opened again when it is lost.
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

/// The pauses before the event stream is opened again, growing while it
/// keeps failing: the last one repeats.
export const STREAM_RETRY_MS = [1000, 2000, 4000, 5000] as const;
/// How often the stream's state is looked at: well within the second the
/// server asks the browser to wait before it opens an ended stream again.
export const STREAM_CHECK_MS = 250;

class HttpBridge implements Bridge {
  readonly kind = "http" as const;
  private readonly listeners = new Listeners();
  private readonly base = httpBase();
  /// This page's name for the server, new with every load: the server shows
  /// a page only the jobs and file dialogs its own commands started, so that
  /// several tabs on one server each see their own. The first event stream
  /// also names the page this one replaced on a reload: the server then ends
  /// that page's work at once and hands its open file dialog over. Only the
  /// first opening names it: a stream opened again later names this page
  /// alone (a predecessor that the server never heard of, its first stream
  /// refused, is ended by the server when its own stream has stayed away).
  private readonly naming = namePage();
  private readonly page = this.naming.page;
  private source: EventSource | null = null;
  private started = false;
  private live = false;
  private away = false;
  private failures = 0;
  private retry: ReturnType<typeof setTimeout> | undefined;
  private check: ReturnType<typeof setInterval> | undefined;
  private readonly whenLive = new Set<() => void>();
  private readonly watchers = new Set<(live: boolean) => void>();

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
    this.connect();
    return this.listeners.add(event, handler);
  }

  /// Resolves once the event stream is open (tests wait for it).
  ready(): Promise<void> {
    this.connect();
    if (this.live) return Promise.resolve();
    return new Promise((resolve) => this.whenLive.add(resolve));
  }

  /// Hears `false` when the event stream is lost and `true` when it is open
  /// again.
  watch(f: (live: boolean) => void): Unlisten {
    this.watchers.add(f);
    return () => this.watchers.delete(f);
  }

  private connect(): void {
    if (this.started) return;
    this.started = true;
    void this.naming.replaces.then((replaces) => this.open(replaces));
  }

  /// Opens the event stream. A stream that is refused (the server holds as
  /// many as it takes) or ends is closed here rather than left to the
  /// browser, which would open it again under the same address (naming the
  /// predecessor again) or, after a refusal, never: it is opened again after
  /// a pause that grows while the opening keeps failing. The stream's state
  /// is looked at on a timer rather than in an error handler: a page going
  /// away (a reload) sees its loads stopped, and a handler run then would
  /// let the page's other work take its own teardown for a failure.
  private open(replaces: string | null): void {
    const named = `page=${encodeURIComponent(this.page)}` + (replaces ? `&replaces=${encodeURIComponent(replaces)}` : "");
    const source = new EventSource(`${this.base}events?${named}`);
    this.source = source;
    source.onmessage = (m: MessageEvent<string>) => {
      const e = JSON.parse(m.data) as { event: string; payload: unknown };
      this.listeners.deliver(e.event, e.payload);
    };
    let wasOpen = false;
    source.onopen = () => {
      wasOpen = true;
      if (this.source !== source) return;
      this.failures = 0;
      this.setLive(true);
      for (const resolve of [...this.whenLive]) resolve();
      this.whenLive.clear();
    };
    clearInterval(this.check);
    this.check = setInterval(() => {
      if (source.readyState === EventSource.OPEN) { wasOpen = true; return; }
      // Refused, or ended and about to be opened again by the browser.
      if (source.readyState === EventSource.CONNECTING && !wasOpen) return;
      clearInterval(this.check);
      this.lost(source);
    }, STREAM_CHECK_MS);
  }

  private lost(source: EventSource): void {
    if (this.source !== source) return;
    source.close();
    this.source = null;
    this.setLive(false);
    const pause = STREAM_RETRY_MS[Math.min(this.failures, STREAM_RETRY_MS.length - 1)];
    this.failures++;
    clearTimeout(this.retry);
    this.retry = setTimeout(() => this.open(null), pause);
  }

  /// Tells the watchers when the page loses its stream, or cannot open its
  /// first one, and when it has one again.
  private setLive(live: boolean): void {
    this.live = live;
    if (live !== this.away) return;
    this.away = !live;
    for (const f of [...this.watchers]) {
      try {
        f(live);
      } catch (e) {
        console.error("a watcher of the event stream failed", e);
      }
    }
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

/// Calls `f` with false when the page loses its event stream (it keeps
/// trying to open it again) and with true when the stream is back. The
/// window's channel is never lost.
export function watchEventStream(f: (live: boolean) => void): Unlisten {
  return bridge instanceof HttpBridge ? bridge.watch(f) : () => undefined;
}

/// The page's answer to a close request: false keeps the window open.
export function onCloseRequested(decide: () => boolean | Promise<boolean>): void {
  window.__nightloomCloseRequested = decide;
}
