// Render scheduling for the result workspace: every change pushes the
// latest request; a quick timer (40 ms, started only when none runs) sends it
// as a quick render, and a settle timer (restarted on every push, 450 ms)
// sends it at full quality. Sends go through a single-flight queue: one
// request in flight, and only the newest waits behind it, so the last change
// always wins. Timers are the global ones, so tests drive them with a fake
// clock.

export const QUICK_MS = 40;
export const SETTLE_MS = 450;

/// Runs one job at a time; a job added while one runs replaces any job
/// still waiting. `idle` is told whenever the queue empties or fills.
export class SingleFlight<T> {
  private running = false;
  private waiting: T | null = null;
  private hasWaiting = false;

  constructor(
    private readonly run: (job: T) => Promise<void>,
    private readonly onBusy: (busy: boolean) => void = () => undefined,
  ) {}

  get busy(): boolean {
    return this.running || this.hasWaiting;
  }

  add(job: T): void {
    const wasBusy = this.busy;
    this.waiting = job;
    this.hasWaiting = true;
    if (!wasBusy) this.onBusy(true);
    if (!this.running) void this.drain();
  }

  /// Drops a waiting job (the one in flight still ends).
  clear(): void {
    this.waiting = null;
    this.hasWaiting = false;
    if (!this.running) this.onBusy(false);
  }

  private async drain(): Promise<void> {
    this.running = true;
    while (this.hasWaiting) {
      const job = this.waiting as T;
      this.waiting = null;
      this.hasWaiting = false;
      try {
        await this.run(job);
      } catch {
        // `run` reports its own failures; the queue goes on.
      }
    }
    this.running = false;
    this.onBusy(false);
  }
}

export interface Scheduled<R> {
  request: R;
  quick: boolean;
}

export class RenderScheduler<R> {
  private latest: R | null = null;
  private quickTimer: ReturnType<typeof setTimeout> | null = null;
  private settleTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly send: (job: Scheduled<R>) => void) {}

  push(request: R): void {
    this.latest = request;
    if (this.quickTimer === null) {
      this.quickTimer = setTimeout(() => {
        this.quickTimer = null;
        if (this.latest !== null) this.send({ request: this.latest, quick: true });
      }, QUICK_MS);
    }
    if (this.settleTimer !== null) clearTimeout(this.settleTimer);
    this.settleTimer = setTimeout(() => {
      this.settleTimer = null;
      if (this.latest !== null) this.send({ request: this.latest, quick: false });
    }, SETTLE_MS);
  }

  /// Starting over or opening another session: nothing more is sent.
  cancel(): void {
    if (this.quickTimer !== null) clearTimeout(this.quickTimer);
    if (this.settleTimer !== null) clearTimeout(this.settleTimer);
    this.quickTimer = this.settleTimer = null;
    this.latest = null;
  }

  get pending(): boolean {
    return this.quickTimer !== null || this.settleTimer !== null;
  }
}
