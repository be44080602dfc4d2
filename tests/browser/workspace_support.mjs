// What the workspace's browser test and its heap benchmark share: synthetic
// lights pointed at M27, the picture size of a written file, and
// `nightloom --serve` with the test commands on.
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

// A 16-bit FITS light of width×height: sky with noise and Gaussian stars,
// shifted by (dx, dy), pointed at M27 in its header.
export function fitsFrame(path, width, height, dx, dy, seed) {
  const cards = [
    "SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
    `NAXIS1  = ${String(width).padStart(20)}`, `NAXIS2  = ${String(height).padStart(20)}`,
    "BZERO   =                32768", "EXPTIME =                 60.0", "IMAGETYP= 'Light Frame'",
    "OBJECT  = 'M27     '", "RA      =             299.9017", "DEC     =              22.7211",
    "FOCALLEN=                400.0", "XPIXSZ  =                 3.76", "END",
  ];
  let header = cards.map((c) => c.padEnd(80)).join("");
  header = header.padEnd(Math.ceil(header.length / 2880) * 2880);
  const data = Buffer.alloc(Math.ceil((width * height * 2) / 2880) * 2880);
  let state = seed;
  const rand = () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648);
  const sky = new Float64Array(width * height);
  for (let i = 0; i < sky.length; i++) sky[i] = 1000 + (rand() - 0.5) * 60;
  for (let s = 0; s < 160; s++) {
    const sx = 10 + ((s * 379) % (width - 20)) + dx;
    const sy = 10 + ((s * 257) % (height - 20)) + dy;
    const peak = 2500 + ((s * 997) % 25000);
    for (let y = Math.max(0, Math.floor(sy - 6)); y < Math.min(height, sy + 7); y++)
      for (let x = Math.max(0, Math.floor(sx - 6)); x < Math.min(width, sx + 7); x++)
        sky[y * width + x] += peak * Math.exp(-((x - sx) ** 2 + (y - sy) ** 2) / 4.5);
  }
  for (let i = 0; i < sky.length; i++) data.writeInt16BE(Math.max(0, Math.min(65535, Math.round(sky[i]))) - 32768, i * 2);
  writeFileSync(path, Buffer.concat([Buffer.from(header, "latin1"), data]));
}

/// The pixel size of a JPEG (first SOF marker) or PNG (IHDR).
export function pictureSize(path) {
  const b = readFileSync(path);
  if (b[0] === 0x89 && b.toString("latin1", 1, 4) === "PNG") return [b.readUInt32BE(16), b.readUInt32BE(20)];
  assert.equal(b.readUInt16BE(0), 0xffd8, `${path} is not a JPEG`);
  for (let i = 2; i < b.length;) {
    const marker = b.readUInt16BE(i);
    const length = b.readUInt16BE(i + 2);
    if (marker >= 0xffc0 && marker <= 0xffc3) return [b.readUInt16BE(i + 7), b.readUInt16BE(i + 5)];
    i += 2 + length;
  }
  throw new Error(`no frame header in ${path}`);
}

export function startServer(program, scratch) {
  const env = {
    ...process.env,
    NIGHTLOOM_DATA_DIR: join(scratch, "data"),
    NIGHTLOOM_CACHE_DIR: join(scratch, "cache"),
    NIGHTLOOM_TMP_DIR: join(scratch, "tmp"),
    NIGHTLOOM_TEST_COMMANDS: "1",
  };
  const server = spawn(program, ["--serve"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const url = new Promise((resolve, reject) => {
    let text = "";
    server.stdout.on("data", (chunk) => {
      text += chunk;
      const m = text.match(/serving on (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/)/);
      if (m) resolve(m[1]);
    });
    server.on("exit", (code) => reject(new Error(`server ended early (${code}): ${text}`)));
  });
  const stopped = new Promise((resolve) => server.on("exit", (code, signal) => resolve({ code, signal })));
  return { server, url, stopped };
}

