// The page's door to the development server: answers, rejections of the
// command's own, and a back end that is gone.
import { afterEach, expect, test, vi } from "vitest";
import { bridge } from "../src/bridge";
import { ConnectionLost } from "../src/connection";

afterEach(() => vi.unstubAllGlobals());

const answering = (status: number, body: unknown) =>
  vi.fn(async () => new Response(JSON.stringify(body), { status }));

test("over http, a call resolves with the value and rejects with the command's own error", async () => {
  expect(bridge.kind).toBe("http");
  const fetch = answering(200, { ok: true, value: { version: "1.0.0" } });
  vi.stubGlobal("fetch", fetch);
  await expect(bridge.call("system_info")).resolves.toEqual({ version: "1.0.0" });
  expect(String((fetch.mock.calls[0] as unknown[])[0])).toMatch(/invoke\/system_info$/);
  vi.stubGlobal("fetch", answering(200, { ok: false, value: { code: "missing", message: "gone" } }));
  await expect(bridge.call("install_downloaded_update")).rejects.toEqual({ code: "missing", message: "gone" });
  vi.stubGlobal("fetch", answering(403, {}));
  await expect(bridge.call("system_info")).rejects.toBe("The server refused the request (wrong or missing token).");
});

test("a server that is gone, or cuts the answer off, is a lost connection", async () => {
  vi.stubGlobal("fetch", vi.fn(async () => { throw new TypeError("Failed to fetch"); }));
  const lost = await bridge.call("install_downloaded_update").catch((e: unknown) => e);
  expect(lost).toBeInstanceOf(ConnectionLost);
  expect((lost as Error).message).toBe("Failed to fetch");
  vi.stubGlobal("fetch", vi.fn(async () => ({
    status: 200, json: async () => { throw new TypeError("network error"); },
  })));
  await expect(bridge.call("system_info")).rejects.toBeInstanceOf(ConnectionLost);
});
