// The colour tools' record and the page's own live preview of it: lookup
// tables for the histogram transforms and curves, then per pixel the cast
// removal, saturation and temperature steps. The full-resolution picture
// comes from the back end; this preview follows the same steps on an 8-bit
// copy, so the two agree (the cast step follows the back end's in both
// directions).

export interface Levels { lo: number; mid: number; hi: number }
export interface Curve { points: Array<[number, number]> }
export type ScnrMode = "averageNeutral" | "maximumNeutral";
export type Cast = "green" | "magenta";
export interface ColorAdjustments {
  histogram: Levels;
  perChannel: [Levels, Levels, Levels] | null;
  curve: Curve;
  channelCurves: [Curve, Curve, Curve] | null;
  scnr: { mode: ScnrMode; amount: number; preserveLightness: boolean; cast: Cast };
  saturation: { amount: number; backgroundProtection: number; hueRange: [number, number] | null };
  temperature: { temperature: number; tint: number };
}

export function neutralColor(): ColorAdjustments {
  return {
    histogram: { lo: 0, mid: 0.5, hi: 1 },
    perChannel: null,
    curve: { points: [[0, 0], [1, 1]] },
    channelCurves: null,
    scnr: { mode: "averageNeutral", amount: 0, preserveLightness: true, cast: "green" },
    saturation: { amount: 0, backgroundProtection: 0.1, hueRange: null },
    temperature: { temperature: 0, tint: 0 },
  };
}

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);

export function isIdentityLevels(l: Levels): boolean {
  return l.lo <= 1e-6 && Math.abs(l.mid - 0.5) <= 1e-6 && l.hi >= 1 - 1e-6;
}

export function isIdentityCurve(c: Curve): boolean {
  const p = c.points;
  if (p.length > 2) return false;
  if (p.length < 2) return true;
  const [a, b] = [p[0], p[p.length - 1]];
  return Math.abs(a[0]) <= 1e-6 && Math.abs(a[1]) <= 1e-6 && Math.abs(b[0] - 1) <= 1e-6 && Math.abs(b[1] - 1) <= 1e-6;
}

export function isNeutralColor(c: ColorAdjustments): boolean {
  return isIdentityLevels(c.histogram) && c.perChannel === null && isIdentityCurve(c.curve) &&
    c.channelCurves === null && !(c.scnr.amount > 1e-6) && Math.abs(c.saturation.amount) < 1e-6 &&
    Math.abs(c.temperature.temperature) < 1e-6 && Math.abs(c.temperature.tint) < 1e-6;
}

/// The midtones transfer function.
export function mtf(m: number, x: number): number {
  if (x <= 0) return 0;
  if (x >= 1 || m <= 0) return 1;
  if (m >= 1) return 0;
  const s = (2 * m - 1) * x - m;
  if (Math.abs(s) < 1e-9) return x;
  return ((m - 1) * x) / s;
}

export function histogramTransform(l: Levels, v: number): number {
  const lo = clamp(l.lo, 0, 0.999);
  const hi = Math.max(lo + 1e-4, Math.min(1, l.hi));
  const x = clamp((v - lo) / (hi - lo), 0, 1);
  return mtf(clamp(l.mid, 1e-4, 1 - 1e-4), x);
}

/// A curve as `n` table entries over 0..1: monotone cubic Hermite through
/// the finite points sorted by x (near-duplicates dropped); fewer than two
/// points give the identity.
export function curveTable(curve: Curve, n: number): Float32Array {
  const pts = curve.points
    .filter((p) => Array.isArray(p) && Number.isFinite(p[0]) && Number.isFinite(p[1]))
    .map((p) => [p[0], p[1]] as [number, number])
    .sort((a, b) => a[0] - b[0]);
  const kept: Array<[number, number]> = [];
  for (const p of pts) if (!kept.length || Math.abs(p[0] - kept[kept.length - 1][0]) > 1e-6) kept.push(p);
  const out = new Float32Array(n);
  if (kept.length < 2) {
    for (let j = 0; j < n; j++) out[j] = j / (n - 1);
    return out;
  }
  const k = kept.length;
  const d: number[] = [];
  for (let i = 0; i < k - 1; i++) d.push((kept[i + 1][1] - kept[i][1]) / Math.max(1e-6, kept[i + 1][0] - kept[i][0]));
  const t: number[] = new Array(k);
  t[0] = d[0];
  t[k - 1] = d[k - 2];
  for (let i = 1; i < k - 1; i++) t[i] = d[i - 1] * d[i] <= 0 ? 0 : (d[i - 1] + d[i]) / 2;
  for (let i = 0; i < k - 1; i++) {
    if (Math.abs(d[i]) < 1e-9) {
      t[i] = 0;
      t[i + 1] = 0;
    } else {
      const a = t[i] / d[i];
      const b = t[i + 1] / d[i];
      const s = a * a + b * b;
      if (s > 9) {
        const f = 3 / Math.sqrt(s);
        t[i] = f * a * d[i];
        t[i + 1] = f * b * d[i];
      }
    }
  }
  for (let j = 0; j < n; j++) {
    const x = j / (n - 1);
    let y: number;
    if (x <= kept[0][0]) y = kept[0][1];
    else if (x >= kept[k - 1][0]) y = kept[k - 1][1];
    else {
      let lo = 0;
      let hi = k - 1;
      while (hi - lo > 1) {
        const mid = (lo + hi) >> 1;
        if (kept[mid][0] <= x) lo = mid;
        else hi = mid;
      }
      const [x0, y0] = kept[lo];
      const [x1, y1] = kept[lo + 1];
      const w = x1 - x0;
      const u = (x - x0) / w;
      const u2 = u * u;
      const u3 = u2 * u;
      y = (2 * u3 - 3 * u2 + 1) * y0 + (u3 - 2 * u2 + u) * w * t[lo] + (-2 * u3 + 3 * u2) * y1 + (u3 - u2) * w * t[lo + 1];
    }
    out[j] = clamp(y, 0, 1);
  }
  return out;
}

/// Linear interpolation between the neighbouring entries.
export function readTable(table: Float32Array, v: number): number {
  const n = table.length;
  const p = clamp(v, 0, 1) * (n - 1);
  const i = Math.min(n - 2, Math.floor(p));
  const f = p - i;
  return table[i] + (table[i + 1] - table[i]) * f;
}

/// The three 256-entry tables of step 1 (histogram, master curve, channel curve).
export function channelTables(c: ColorAdjustments): [Float32Array, Float32Array, Float32Array] {
  const master = isIdentityCurve(c.curve) ? null : curveTable(c.curve, 1024);
  const make = (ch: number) => {
    const levels = c.perChannel ? c.perChannel[ch] : c.histogram;
    const own = c.channelCurves ? curveTable(c.channelCurves[ch], 1024) : null;
    const out = new Float32Array(256);
    for (let i = 0; i < 256; i++) {
      let v = i / 255;
      if (!isIdentityLevels(levels)) v = histogramTransform(levels, v);
      if (master) v = readTable(master, v);
      if (own) v = readTable(own, v);
      out[i] = clamp(v, 0, 1);
    }
    return out;
  };
  return [make(0), make(1), make(2)];
}

const luma = (r: number, g: number, b: number) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

/// Cast removal as the back end does it: green is pulled down to the
/// neutral (green cast) or up to it (magenta cast).
export function scnrPixel(s: ColorAdjustments["scnr"], rgb: [number, number, number]): [number, number, number] {
  const [r, g, b] = rgb;
  const green = s.cast !== "magenta";
  const n = s.mode === "averageNeutral" ? (r + b) / 2 : green ? Math.max(r, b) : Math.min(r, b);
  const target = green ? Math.min(g, n) : Math.max(g, n);
  const g2 = g + (target - g) * Math.min(s.amount, 1);
  if (s.preserveLightness) {
    const y = luma(r, g, b);
    const y2 = luma(r, g2, b);
    if (y > 1e-9 && y2 > 1e-9) {
      const k = y / y2;
      return [Math.min(r * k, 1), Math.min(g2 * k, 1), Math.min(b * k, 1)];
    }
  }
  return [r, g2, b];
}

function hueToRgb(p: number, q: number, t: number): number {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
  return p;
}

export function saturationPixel(s: ColorAdjustments["saturation"], rgb: [number, number, number]): [number, number, number] {
  const [r, g, b] = rgb;
  const mx = Math.max(r, g, b);
  const mn = Math.min(r, g, b);
  const l = (mx + mn) / 2;
  const d = mx - mn;
  let sat = 0;
  let hue = 0;
  if (d >= 1e-9) {
    sat = l > 0.5 ? d / Math.max(2 - mx - mn, 1e-9) : d / Math.max(mx + mn, 1e-9);
    let h: number;
    if (mx === r) {
      h = ((g - b) / d) % 6;
      if (h < 0) h += 6;
    } else if (mx === g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    hue = h / 6;
  }
  if (s.hueRange) {
    const [a, bb] = s.hueRange;
    const inside = a <= bb ? a <= hue && hue <= bb : hue >= a || hue <= bb;
    if (!inside) return rgb;
  }
  const p = s.backgroundProtection;
  const w = p <= 1e-6 ? 1 : clamp((l - p) / Math.max(1e-4, 0.75 * p), 0, 1);
  if (w === 0) return rgb;
  const s2 = clamp(sat * (1 + s.amount * w), 0, 1);
  if (s2 < 1e-9) return [l, l, l];
  const q = l < 0.5 ? l * (1 + s2) : l + s2 - l * s2;
  const p2 = 2 * l - q;
  return [hueToRgb(p2, q, hue + 1 / 3), hueToRgb(p2, q, hue), hueToRgb(p2, q, hue - 1 / 3)];
}

export function temperatureGains(t: ColorAdjustments["temperature"]): [number, number, number] {
  const tt = clamp(t.temperature, -1, 1);
  const ti = clamp(t.tint, -1, 1);
  const g: [number, number, number] = [1 + 0.3 * tt, 1 - 0.22 * ti, 1 - 0.3 * tt];
  const y = luma(g[0], g[1], g[2]);
  return y > 1e-6 ? [g[0] / y, g[1] / y, g[2] / y] : g;
}

/// One pixel through all the steps (the scalar reference of the preview).
export function previewPixel(c: ColorAdjustments, rgb8: [number, number, number],
  tables = channelTables(c)): [number, number, number] {
  let px: [number, number, number] = [tables[0][rgb8[0]], tables[1][rgb8[1]], tables[2][rgb8[2]]];
  if (c.scnr.amount > 1e-6) px = scnrPixel(c.scnr, px);
  if (Math.abs(c.saturation.amount) >= 1e-6) px = saturationPixel(c.saturation, px);
  if (Math.abs(c.temperature.temperature) > 1e-6 || Math.abs(c.temperature.tint) > 1e-6) {
    const gains = temperatureGains(c.temperature);
    px = [px[0] * gains[0], px[1] * gains[1], px[2] * gains[2]];
  }
  return px.map((v) => clamp(Math.floor(v * 255 + 0.5), 0, 255)) as [number, number, number];
}

/// The live preview over RGBA bytes: `out` is written whole (alpha 255).
/// A neutral record copies the input unchanged. The per-pixel steps are
/// the ones of `previewPixel`, written out on scalars so that nothing is
/// allocated per pixel.
export function previewInto(c: ColorAdjustments, input: Uint8ClampedArray, out: Uint8ClampedArray): void {
  if (isNeutralColor(c)) {
    out.set(input);
    return;
  }
  const [t0, t1, t2] = channelTables(c);
  const scnr = c.scnr.amount > 1e-6;
  const sat = Math.abs(c.saturation.amount) >= 1e-6;
  const temp = Math.abs(c.temperature.temperature) > 1e-6 || Math.abs(c.temperature.tint) > 1e-6;
  const n = input.length;
  if (!scnr && !sat && !temp) {
    // Only the tables: each channel maps byte to byte.
    const b0 = new Uint8Array(256);
    const b1 = new Uint8Array(256);
    const b2 = new Uint8Array(256);
    for (let i = 0; i < 256; i++) {
      b0[i] = clamp(Math.floor(t0[i] * 255 + 0.5), 0, 255);
      b1[i] = clamp(Math.floor(t1[i] * 255 + 0.5), 0, 255);
      b2[i] = clamp(Math.floor(t2[i] * 255 + 0.5), 0, 255);
    }
    for (let i = 0; i < n; i += 4) {
      out[i] = b0[input[i]];
      out[i + 1] = b1[input[i + 1]];
      out[i + 2] = b2[input[i + 2]];
      out[i + 3] = 255;
    }
    return;
  }
  const green = c.scnr.cast !== "magenta";
  const average = c.scnr.mode === "averageNeutral";
  const strength = Math.min(c.scnr.amount, 1);
  const preserve = c.scnr.preserveLightness;
  const amount = c.saturation.amount;
  const p = c.saturation.backgroundProtection;
  const range = c.saturation.hueRange;
  const [g0, g1, g2] = temperatureGains(c.temperature);
  for (let i = 0; i < n; i += 4) {
    let r = t0[input[i]];
    let g = t1[input[i + 1]];
    let b = t2[input[i + 2]];
    if (scnr) {
      const nn = average ? (r + b) / 2 : green ? Math.max(r, b) : Math.min(r, b);
      const target = green ? Math.min(g, nn) : Math.max(g, nn);
      const g2 = g + (target - g) * strength;
      if (preserve) {
        const y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const y2 = 0.2126 * r + 0.7152 * g2 + 0.0722 * b;
        if (y > 1e-9 && y2 > 1e-9) {
          const k = y / y2;
          r = Math.min(r * k, 1);
          g = Math.min(g2 * k, 1);
          b = Math.min(b * k, 1);
        } else g = g2;
      } else g = g2;
    }
    if (sat) {
      // Saturation scaled at fixed hue and lightness moves every channel
      // along its line through the lightness: c' = l + (c − l) × s' / s,
      // the same as the round trip through hue, saturation and lightness.
      const mx = r > g ? (r > b ? r : b) : g > b ? g : b;
      const mn = r < g ? (r < b ? r : b) : g < b ? g : b;
      const l = (mx + mn) / 2;
      const d = mx - mn;
      const s0 = d < 1e-9 ? 0 : l > 0.5 ? d / Math.max(2 - mx - mn, 1e-9) : d / Math.max(mx + mn, 1e-9);
      let inside = true;
      if (range) {
        let hue = 0;
        if (d >= 1e-9) {
          let hh: number;
          if (mx === r) {
            hh = (g - b) / d;
            if (hh < 0) hh += 6;
          } else if (mx === g) hh = (b - r) / d + 2;
          else hh = (r - g) / d + 4;
          hue = hh / 6;
        }
        inside = range[0] <= range[1] ? range[0] <= hue && hue <= range[1] : hue >= range[0] || hue <= range[1];
      }
      const w = p <= 1e-6 ? 1 : clamp((l - p) / Math.max(1e-4, 0.75 * p), 0, 1);
      if (inside && w > 0) {
        const s2 = clamp(s0 * (1 + amount * w), 0, 1);
        if (s2 < 1e-9 || s0 < 1e-12) {
          r = g = b = l;
        } else {
          const k = s2 / s0;
          r = l + (r - l) * k;
          g = l + (g - l) * k;
          b = l + (b - l) * k;
        }
      }
    }
    if (temp) {
      r *= g0;
      g *= g1;
      b *= g2;
    }
    // Clamped stores round half to even; the preview rounds half up. For
    // the values that reach the store (above −1), truncation is the floor
    // once the clamp to 0 is applied.
    out[i] = (r * 255 + 0.5) | 0;
    out[i + 1] = (g * 255 + 0.5) | 0;
    out[i + 2] = (b * 255 + 0.5) | 0;
    out[i + 3] = 255;
  }
}

/// The measured green cast of a three-channel histogram: m = c_green −
/// (c_red + c_blue) / 2 from the bins' centroids; null without three
/// channels or counts.
export function measuredCast(channels: number[][]): number | null {
  if (channels.length !== 3) return null;
  const centroid = (bins: number[]) => {
    let sum = 0;
    let weighted = 0;
    bins.forEach((c, i) => {
      if (Number.isFinite(c) && c > 0) {
        sum += c;
        weighted += c * (i + 0.5);
      }
    });
    return sum > 0 ? weighted / sum / bins.length : NaN;
  };
  const [r, g, b] = channels.map(centroid);
  const m = g - (r + b) / 2;
  return Number.isFinite(m) ? m : null;
}

export type CastWording = "none" | "above" | "below";
export function castWording(m: number): CastWording {
  return Math.abs(m) < 0.01 ? "none" : m > 0 ? "above" : "below";
}
