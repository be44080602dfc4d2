// What the workspace's browser test and its heap benchmark share: synthetic
// lights pointed at M27, the picture size of a written file, and
// `nightloom --serve` with the test commands on.
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { deflateSync } from "node:zlib";
import { chromiumPath } from "./harness.mjs";

/// A 16-bit FITS file of width×height with the header cards `cards` after
/// the size ones and the samples of `sky` (row by row), clamped to 16 bits.
function fitsBytes(width, height, cards, sky) {
  let header = [
    "SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
    `NAXIS1  = ${String(width).padStart(20)}`, `NAXIS2  = ${String(height).padStart(20)}`,
    "BZERO   =                32768", ...cards, "END",
  ].map((c) => c.padEnd(80)).join("");
  header = header.padEnd(Math.ceil(header.length / 2880) * 2880);
  const data = Buffer.alloc(Math.ceil((width * height * 2) / 2880) * 2880);
  for (let i = 0; i < width * height; i++) data.writeInt16BE(Math.max(0, Math.min(65535, Math.round(sky[i]))) - 32768, i * 2);
  return Buffer.concat([Buffer.from(header, "latin1"), data]);
}

const noise = (seed) => {
  let state = seed;
  return () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648);
};

// A 16-bit FITS light of width×height: sky with noise and Gaussian stars,
// shifted by (dx, dy), pointed at M27 in its header. `bayer` makes it a
// colour camera's raw frame behind an RGGB mosaic, with a warmer sky.
export function fitsFrame(path, width, height, dx, dy, seed, { bayer = false } = {}) {
  const cards = [
    "EXPTIME =                 60.0", "IMAGETYP= 'Light Frame'",
    "OBJECT  = 'M27     '", "RA      =             299.9017", "DEC     =              22.7211",
    "FOCALLEN=                400.0", "XPIXSZ  =                 3.76",
    ...(bayer ? ["BAYERPAT= 'RGGB    '"] : []),
  ];
  const rand = noise(seed);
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
  if (bayer) {
    for (let y = 0; y < height; y += 2)
      for (let x = 0; x < width; x += 2) {
        sky[y * width + x] *= 1.15;
        if (y + 1 < height && x + 1 < width) sky[(y + 1) * width + x + 1] *= 0.85;
      }
  }
  writeFileSync(path, fitsBytes(width, height, cards, sky));
}

// A 16-bit FITS calibration frame of width×height: an even level with a
// little noise; `kind` is "dark", "flat" or "bias".
export function calibrationFrame(path, width, height, kind, seed) {
  const { type, level, exposure } = {
    dark: { type: "'Dark Frame'", level: 300, exposure: 60 },
    flat: { type: "'Flat Field'", level: 20000, exposure: 1 },
    bias: { type: "'Bias Frame'", level: 250, exposure: 0 },
  }[kind];
  const rand = noise(seed);
  const samples = Float64Array.from({ length: width * height }, () => level + (rand() - 0.5) * 20);
  const cards = [`EXPTIME = ${exposure.toFixed(1).padStart(20)}`, `IMAGETYP= ${type}`];
  writeFileSync(path, fitsBytes(width, height, cards, samples));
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

/// `nightloom --serve` with its folders in `scratch`; `testCommands: false`
/// starts it as a user would, `home` sets its HOME, and `env` adds to its
/// environment.
export function startServer(program, scratch, { testCommands = true, home = null, env: extra = {} } = {}) {
  const env = {
    ...process.env,
    NIGHTLOOM_DATA_DIR: join(scratch, "data"),
    NIGHTLOOM_CACHE_DIR: join(scratch, "cache"),
    NIGHTLOOM_TMP_DIR: join(scratch, "tmp"),
    NIGHTLOOM_TEST_COMMANDS: "1",
    ...extra,
  };
  if (!testCommands) delete env.NIGHTLOOM_TEST_COMMANDS;
  if (home) env.HOME = home;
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


// ---------- planetary captures and an EXIF-turned JPEG ----------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/// An 8-bit RGB PNG of width×height from `rgb` (3 bytes a pixel).
export function writePng(path, width, height, rgb) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 3 + 1)] = 0;
    Buffer.from(rgb.buffer, rgb.byteOffset + y * width * 3, width * 3).copy(raw, y * (width * 3 + 1) + 1);
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  writeFileSync(path, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]));
}

/// A banded, limb-darkened Jupiter of radius 55 px centred at (cx, cy), as
/// RGB bytes, blurred by a box of `blur` px (worse seeing) with a little noise.
export function jupiterFrame(width, height, cx, cy, blur, seed) {
  let state = seed;
  const rand = () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648);
  const sharp = new Float32Array(width * height * 3);
  const rx = 55, ry = 51;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const u = (x - cx) / rx, v = (y - cy) / ry;
      const r2 = u * u + v * v;
      if (r2 >= 1) continue;
      const limb = Math.pow(1 - r2, 0.25);
      const lat = v * 6;
      const belt = Math.abs(Math.sin(lat * 1.7)) > 0.8 ? 0.7 : 1;
      const spot = (u - 0.3) ** 2 / 0.01 + (v - 0.35) ** 2 / 0.004 < 1 ? 0.8 : 1;
      const i = (y * width + x) * 3;
      sharp[i] = 225 * limb * belt * spot;
      sharp[i + 1] = 200 * limb * belt * (spot < 1 ? 0.75 : 1);
      sharp[i + 2] = 165 * limb * belt * (spot < 1 ? 0.7 : 1);
    }
  }
  const out = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < 3; c++) {
        let sum = 0, n = 0;
        for (let yy = Math.max(0, y - blur); yy <= Math.min(height - 1, y + blur); yy++)
          for (let xx = Math.max(0, x - blur); xx <= Math.min(width - 1, x + blur); xx++) { sum += sharp[(yy * width + xx) * 3 + c]; n++; }
        out[(y * width + x) * 3 + c] = Math.max(0, Math.min(255, Math.round(sum / n + 4 + (rand() - 0.5) * 6)));
      }
    }
  }
  return out;
}

/// A mono 8-bit SER video of the given frames (RGB frames are reduced to
/// their green), with a trailer of capture times from `startMs`, `stepMs` apart.
export function writeSer(path, width, height, frames, startMs, stepMs) {
  const ticks = (ms) => 621355968000000000n + BigInt(ms) * 10000n;
  const header = Buffer.alloc(178);
  header.write("LUCAM-RECORDER", 0, "latin1");
  header.writeInt32LE(0, 14);          // LuID
  header.writeInt32LE(0, 18);          // mono
  header.writeInt32LE(0, 22);          // little-endian samples
  header.writeInt32LE(width, 26);
  header.writeInt32LE(height, 30);
  header.writeInt32LE(8, 34);
  header.writeInt32LE(frames.length, 38);
  header.write("Observer".padEnd(40), 42, "latin1");
  header.write("Camera".padEnd(40), 82, "latin1");
  header.write("Telescope".padEnd(40), 122, "latin1");
  header.writeBigInt64LE(ticks(startMs), 162);
  header.writeBigInt64LE(ticks(startMs), 170);
  const data = Buffer.alloc(width * height * frames.length);
  frames.forEach((f, k) => { for (let i = 0; i < width * height; i++) data[k * width * height + i] = f[i * 3 + 1]; });
  const trailer = Buffer.alloc(8 * frames.length);
  frames.forEach((_, k) => trailer.writeBigInt64LE(ticks(startMs + k * stepMs), k * 8));
  writeFileSync(path, Buffer.concat([header, data, trailer]));
}

/// A JPEG with an EXIF segment saying Orientation = `orientation`, placed
/// after the JFIF segment when there is one.
export function withExifOrientation(jpeg, orientation) {
  const exif = Buffer.from([
    0xff, 0xe1, 0x00, 0x22, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00,   // APP1, length 34, "Exif\0\0"
    0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x08,               // big-endian TIFF header, IFD at 8
    0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,   // one entry: Orientation, SHORT, 1
    0x00, orientation, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // its value, no next IFD
  ]);
  assert.equal(jpeg.readUInt16BE(0), 0xffd8);
  let at = 2;
  if (jpeg.readUInt16BE(2) === 0xffe0) at = 4 + jpeg.readUInt16BE(4);
  return Buffer.concat([jpeg.subarray(0, at), exif, jpeg.subarray(at)]);
}

/// Drags `paths` onto the element `selector` names as a desktop drag does:
/// Chromium's own drag events through the DevTools protocol, not events the
/// page could tell from a script's.
export async function dragFilesOnto(context, page, selector, paths) {
  const cdp = await context.newCDPSession(page);
  const box = await page.locator(selector).boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  await cdp.send("Input.dispatchDragEvent", { type: "dragEnter", x, y, data });
  for (let i = 0; i < 5; i++) await cdp.send("Input.dispatchDragEvent", { type: "dragOver", x: x + 3 * i, y, data });
  await cdp.send("Input.dispatchDragEvent", { type: "drop", x: x + 12, y, data });
  await cdp.detach();
}

/// Brings `page` back Home from wherever a test left it.
export async function backHome(page) {
  if (await page.evaluate(() => document.body.dataset.phase === "idle")) return;
  // A stack that ended before its cancel reached it leaves the note shown
  // after a finished run.
  if (await page.locator("#defaults-ok").count()) await page.locator("#defaults-ok").click();
  await page.locator("#new-session").click();
  // A run that ended before its export leaves an unsaved picture.
  if (await page.locator("#discard").count()) await page.locator("#discard").click();
  await page.waitForSelector("body[data-phase=idle]");
}

/// Opens the page at `address` in an English Chromium with its own profile
/// folder, as a user's browser would keep one, and waits until it is ready.
/// The page's errors and any alert it raises (dismissed) go into `failures`.
export async function openPersistentPage(chromium, profile, address, viewport, failures) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath, headless: true, locale: "en-US",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run", "--lang=en-US"],
    viewport,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => failures.push(String(e)));
  page.on("dialog", async (d) => { failures.push(`alert: ${d.message()}`); await d.dismiss(); });
  await page.goto(address);
  await page.waitForSelector("body[data-ready=true]", { timeout: 15000 });
  return { context, page };
}
