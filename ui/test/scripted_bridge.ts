// The bridge module of the page's jsdom tests: every command is recorded
// and answered by the test's handler for it (none: the back end's "not
// available" sentence), events go to the listeners the page registered,
// and a close request's decision is kept for the test to call.
export type Handler = (args: Record<string, unknown>) => unknown;

export interface ScriptedBackEnd {
  calls: Array<{ command: string; args: Record<string, unknown> }>;
  handlers: Record<string, Handler>;
  listeners?: Map<string, Set<(payload: unknown) => void>>;
  closeRequested?: null | (() => boolean | Promise<boolean>);
  /// Who hears the event stream go and come back.
  streamWatchers?: Set<(live: boolean) => void>;
}

export function scriptedBridge(fake: ScriptedBackEnd) {
  return {
    bridge: {
      kind: "http",
      async call(command: string, args: Record<string, unknown> = {}) {
        fake.calls.push({ command, args });
        const handler = fake.handlers[command];
        if (!handler) throw `The ${command} command is not available in this build.`;
        return handler(args);
      },
      listen(event: string, handler: (payload: unknown) => void) {
        const listeners = fake.listeners;
        if (!listeners) return () => undefined;
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(handler);
        return () => listeners.get(event)!.delete(handler);
      },
    },
    eventsReady: async () => undefined,
    watchEventStream: (f: (live: boolean) => void) => {
      fake.streamWatchers?.add(f);
      return () => fake.streamWatchers?.delete(f);
    },
    httpBase: () => "/token/",
    onCloseRequested: (decide: () => boolean | Promise<boolean>) => {
      fake.closeRequested = decide;
    },
  };
}
