// Automatic donations: eligibility, the three attempts with their waits,
// the six-hour pause after a failure, metered connections and the lists
// kept in storage. Time moves only when the test says so.
import { beforeEach, describe, expect, test } from "vitest";
import {
  DONATED_LIMIT, Donor, PAUSE_AFTER_FAILURE_MS, donatedSessions, meteredConnection, readStats, rememberDonated,
  type Connection,
} from "../src/donations";
import { REPORT_KEYS } from "../src/reports";
import { UPDATE_KEYS } from "../src/updates";

class Fake {
  now = 1_000_000_000;
  waits: number[] = [];
  calls: Array<Record<string, unknown>> = [];
  failures = 0;
  connection: Connection | null = null;
  onWait: () => void = () => undefined;
  donor = new Donor({
    bridge: {
      call: async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
        if (command === "telemetry_opted_out") return false as T;
        this.calls.push(args);
        if (this.failures > 0) {
          this.failures--;
          throw "The donation service did not answer.";
        }
        return null as T;
      },
    },
    now: () => this.now,
    wait: async (ms) => {
      this.waits.push(ms);
      this.now += ms;
      this.onWait();
    },
    connection: () => this.connection,
  });
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(UPDATE_KEYS.sendPreviews, "1");
});

describe("automatic donation", () => {
  test("sent once per session, only for deep sky and planetary work with consent", async () => {
    const f = new Fake();
    expect(await f.donor.afterRun("s1", "natural", "deepsky")).toBe("sent");
    expect(f.calls).toEqual([{ sessionId: "s1", style: "natural", kind: "deepsky" }]);
    expect(await f.donor.afterRun("s1", "natural", "deepsky")).toBe("not-eligible");
    expect(await f.donor.afterRun("s2", "natural", "compose")).toBe("not-eligible");
    localStorage.setItem(UPDATE_KEYS.sendPreviews, "0");
    expect(await f.donor.afterRun("s3", "natural", "planetary")).toBe("not-eligible");
    expect(f.calls).toHaveLength(1);
    expect(readStats()).toEqual({ sent: 1, failed: 0, skipped: 0, last: "sent" });
  });

  test("three attempts, 30 s and 60 s apart; then paused for six hours", async () => {
    const f = new Fake();
    f.failures = 3;
    expect(await f.donor.afterRun("s1", "enhanced", "planetary")).toBe("failed");
    expect(f.waits).toEqual([30_000, 60_000]);
    expect(f.calls).toHaveLength(3);
    expect(Number(localStorage.getItem(REPORT_KEYS.donationFailedAt))).toBe(f.now);
    expect(readStats()).toMatchObject({ failed: 1, last: "failed" });

    // A failed donation followed by another successful run within 6 hours.
    f.now += PAUSE_AFTER_FAILURE_MS - 1;
    expect(await f.donor.afterRun("s2", "enhanced", "deepsky")).toBe("skipped");
    expect(readStats()).toMatchObject({ skipped: 1, last: "paused" });
    expect(donatedSessions()).toEqual(["s1"]);
    f.now += 1;
    expect(await f.donor.afterRun("s2", "enhanced", "deepsky")).toBe("sent");
    expect(localStorage.getItem(REPORT_KEYS.donationFailedAt)).toBeNull();
  });

  test("a success on the second attempt; consent withdrawn while waiting gives up", async () => {
    const f = new Fake();
    f.failures = 1;
    expect(await f.donor.afterRun("s1", "natural", "deepsky")).toBe("sent");
    expect(f.waits).toEqual([30_000]);

    const g = new Fake();
    g.failures = 3;
    g.onWait = () => localStorage.setItem(UPDATE_KEYS.sendPreviews, "0");
    expect(await g.donor.afterRun("s9", "natural", "deepsky")).toBe("off");
    expect(g.calls).toHaveLength(1);
  });

  test("a session already being given is skipped", async () => {
    const f = new Fake();
    f.failures = 1;
    let second: Promise<string> | null = null;
    f.onWait = () => { second ??= f.donor.afterRun("s1", "natural", "deepsky"); };
    expect(await f.donor.afterRun("s1", "natural", "deepsky")).toBe("sent");
    expect(await second).toBe("not-eligible");
    expect(f.calls).toHaveLength(2);
  });

  test.each([
    [{ saveData: true }, true], [{ type: "cellular" }, true], [{ metered: true }, true],
    [{ type: "wifi", effectiveType: "4g" }, false], [null, false],
  ])("connection %j metered: %s", async (c, metered) => {
    expect(meteredConnection(c as Connection | null)).toBe(metered);
    const f = new Fake();
    f.connection = c as Connection | null;
    expect(await f.donor.afterRun("s1", "natural", "deepsky")).toBe(metered ? "skipped" : "sent");
    if (metered) expect(readStats()).toEqual({ sent: 0, failed: 0, skipped: 1, last: "metered" });
  });
});

test("the donated list keeps 200 ids; a repeated id moves to the end", () => {
  for (let i = 0; i < DONATED_LIMIT + 5; i++) rememberDonated(`s${i}`);
  rememberDonated("s10");
  const list = donatedSessions();
  expect(list).toHaveLength(DONATED_LIMIT);
  expect(list[0]).toBe("s5");
  expect(list.at(-1)).toBe("s10");
  expect(list.filter((x) => x === "s10")).toHaveLength(1);
});
