// A relay between a page and `nightloom --serve`, as a proxy or a flaky
// network would stand there: it passes everything through, and can cut the
// page's event streams and refuse new ones for a while, while commands,
// their answers and drop copies go on passing. It notes every event-stream
// request and every event that reached the page through it.
import http from "node:http";

/// The events heard on the server's event streams, as their payloads.
export class EventLog {
  events = [];
  #waiting = new Set();

  /// Reads an event stream's answer (an http response) into the log.
  read(answer) {
    let text = "";
    answer.setEncoding("utf8");
    answer.on("data", (chunk) => {
      text += chunk;
      let end;
      while ((end = text.indexOf("\n\n")) >= 0) {
        for (const line of text.slice(0, end).split("\n")) {
          if (line.startsWith("data: ")) this.events.push(JSON.parse(line.slice(6)));
        }
        text = text.slice(end + 2);
      }
      for (const w of [...this.#waiting]) w();
    });
  }

  /// Resolves with the first event logged for which `test` is true (one
  /// logged already counts).
  waitFor(test) {
    return new Promise((resolve) => {
      const w = () => {
        const found = this.events.find(test);
        if (found) { this.#waiting.delete(w); resolve(found); }
      };
      this.#waiting.add(w);
      w();
    });
  }
}

/// Starts a relay in front of the server at `address` (its URL with the
/// token path). Resolves with { url, held, hold, release, streamUrls,
/// events, close }: `url` is the page's address through the relay.
export async function startRelay(address) {
  const target = new URL(address);
  const streams = new Set();
  const streamUrls = [];
  const log = new EventLog();
  let held = false;

  const server = http.createServer((req, res) => {
    const isStream = new URL(req.url, "http://relay").pathname.endsWith("/events");
    if (isStream) {
      streamUrls.push(req.url);
      if (held) {
        res.writeHead(503, { "Content-Type": "text/plain" });
        res.end("held by the relay");
        return;
      }
    }
    const headers = { ...req.headers, host: target.host };
    if (headers.origin) headers.origin = target.origin;
    const upstream = http.request(
      { hostname: target.hostname, port: target.port, method: req.method, path: req.url, headers, agent: false },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        if (isStream && answer.statusCode === 200) {
          const entry = { res, upstream };
          streams.add(entry);
          log.read(answer);
          res.on("close", () => {
            streams.delete(entry);
            upstream.destroy();
          });
        }
        answer.pipe(res);
      },
    );
    upstream.on("error", () => res.destroy());
    res.on("close", () => { if (!res.writableFinished) upstream.destroy(); });
    req.pipe(upstream);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}${target.pathname}`,
    /// The event streams open through the relay now.
    open: () => streams.size,
    /// Cuts every event stream (the server sees each one close) and
    /// refuses new ones until `release`.
    hold() {
      held = true;
      for (const { res, upstream } of streams) {
        res.destroy();
        upstream.destroy();
      }
      streams.clear();
    },
    release() {
      held = false;
    },
    streamUrls,
    events: log.events,
    /// Resolves with the first event that passed through for which `test`
    /// is true (one that already passed counts).
    waitForEvent: (test) => log.waitFor(test),
    close() {
      for (const { res, upstream } of streams) { res.destroy(); upstream.destroy(); }
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
