// Automatic session donations: after a successful deep-sky or planetary
// run, with the picture consent on, the session is given once (up to three
// attempts). Metered connections and the six hours after a failure skip it.
// Waits come from the caller, so tests move time by hand.

import type { Bridge } from "./bridge";
import { REPORT_KEYS, optedOut, pictureConsentOn } from "./reports";
import { readSetting, writeSetting } from "./storage";

type Caller = Pick<Bridge, "call">;

export const DONATED_LIMIT = 200;
export const PAUSE_AFTER_FAILURE_MS = 6 * 60 * 60 * 1000;
/// Waits before the second and the third attempt.
export const RETRY_WAITS_MS = [30_000, 60_000] as const;

export interface DonationStats {
  sent: number;
  failed: number;
  skipped: number;
  last: string | null;
}

export function readStats(): DonationStats {
  try {
    const s = JSON.parse(readSetting(REPORT_KEYS.donationStats) ?? "null") as Partial<DonationStats> | null;
    const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);
    return { sent: n(s?.sent), failed: n(s?.failed), skipped: n(s?.skipped), last: typeof s?.last === "string" ? s.last : null };
  } catch {
    return { sent: 0, failed: 0, skipped: 0, last: null };
  }
}

function count(what: "sent" | "failed" | "skipped", last: string): void {
  const s = readStats();
  s[what] += 1;
  s.last = last;
  writeSetting(REPORT_KEYS.donationStats, JSON.stringify(s));
}

export function donatedSessions(): string[] {
  try {
    const list = JSON.parse(readSetting(REPORT_KEYS.donated) ?? "[]") as unknown;
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

/// Adds a session id; a repeated id moves to the end, the oldest drops.
export function rememberDonated(id: string): void {
  const list = donatedSessions().filter((x) => x !== id);
  list.push(id);
  writeSetting(REPORT_KEYS.donated, JSON.stringify(list.slice(-DONATED_LIMIT)));
}

export interface Connection {
  saveData?: boolean;
  type?: string;
  effectiveType?: string;
  metered?: boolean;
}

/// Metered, data-saving or cellular connections are not used for gifts.
export function meteredConnection(c: Connection | null | undefined): boolean {
  if (!c) return false;
  return c.metered === true || c.saveData === true || c.type === "cellular";
}

export interface DonorSetup {
  bridge: Caller;
  now: () => number;
  wait: (ms: number) => Promise<void>;
  connection: () => Connection | null | undefined;
}

export type DonationResult = "sent" | "failed" | "skipped" | "off" | "not-eligible";

export class Donor {
  private readonly inFlight = new Set<string>();

  constructor(private readonly s: DonorSetup) {}

  /// After a successful processing run of `kind`.
  async afterRun(sessionId: string, style: string, kind: string): Promise<DonationResult> {
    if (kind !== "deepsky" && kind !== "planetary") return "not-eligible";
    if (!pictureConsentOn()) return "not-eligible";
    if (this.inFlight.has(sessionId) || donatedSessions().includes(sessionId)) return "not-eligible";
    if (await optedOut(this.s.bridge)) return "not-eligible";
    if (meteredConnection(this.s.connection())) {
      count("skipped", "metered");
      return "skipped";
    }
    const failedAt = Number(readSetting(REPORT_KEYS.donationFailedAt) ?? "NaN");
    if (Number.isFinite(failedAt) && this.s.now() - failedAt < PAUSE_AFTER_FAILURE_MS) {
      count("skipped", "paused");
      return "skipped";
    }
    rememberDonated(sessionId);
    this.inFlight.add(sessionId);
    try {
      for (let attempt = 0; attempt < 3; attempt++) {
        if (attempt > 0) {
          await this.s.wait(RETRY_WAITS_MS[attempt - 1]);
          if (!pictureConsentOn()) return "off";
        }
        try {
          await this.s.bridge.call("donate_session", { sessionId, style, kind });
          writeSetting(REPORT_KEYS.donationFailedAt, null);
          count("sent", "sent");
          return "sent";
        } catch {
          /* the next attempt, or the failure below */
        }
      }
      writeSetting(REPORT_KEYS.donationFailedAt, String(this.s.now()));
      count("failed", "failed");
      return "failed";
    } finally {
      this.inFlight.delete(sessionId);
    }
  }
}
