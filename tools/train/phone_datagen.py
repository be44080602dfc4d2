"""Seeded training data for MODEL_PHONE_PLANET: stacks of small planets filmed
with a phone.

A sample is one synthetic video of a small planetary disc and the plain stack
of it, at the camera's own scale (a canvas of `size` x `size` camera pixels):

1. Scene: a limb-darkened disc drawn at 4x the camera's resolution (4 x 4
   point samples per camera pixel): Jupiter-like (oblate, coloured belts and
   zones with wavy edges, a red oval, white ovals, dark barges), Saturn-like
   (pale, soft bands, bluish pole, a ring with a dark division seen at a
   tilt, passing in front of the disc on its near side) or Mars-like
   (salmon with smooth dark albedo features and white polar caps); any
   orientation, 16-60 camera px across, peak 0.35-0.92 of full scale on a sky
   of 0-0.03. The truth is this scene averaged over each camera pixel (no
   blur, no noise).
2. Frames (20-200, log-uniform): each frame is the scene shifted by its own
   sub-pixel offset (a slow drift plus jitter, 0.3-2 px, offsets of zero
   mean), blurred by its own seeing (Gaussian sigma around a video's
   0.5-1.5 camera px, +-25 % per frame) and integrated over the camera pixel;
   done exactly in the Fourier domain from the 4x scene (the spectrum up to
   1 cycle per camera pixel, where the pixel's own box response reaches 0,
   folded onto the camera grid, so aliasing is kept). Then read and shot noise
   (sigma^2 = r^2 + g v, r 0.003-0.015, g 0.0005-0.004 of full scale), 8-bit
   quantisation and a JPEG round trip with 4:2:0 chroma subsampling at one
   quality of 50-85 per video (Pillow's encoder and decoder).
3. Stack: each decoded frame re-centred as a planetary stacker does it (the
   centroid of its luminance above a quarter of its peak, moved onto the
   mean centroid with Catmull-Rom bicubic sampling, edges clamped) and the
   frames averaged.
4. Normalisation, exactly as the phone restoration builds the network's
   input: the level is `enhance::bright_level` of the stack's luminance
   (0.2126, 0.7152, 0.0722); stack and truth are divided by it; the planes are
   padded by 16 px repeating their edge rows and columns (the canvas side is
   a multiple of 4, so nothing else is added).

Every draw comes from numpy's PCG64 seeded by (seed, stream, index), and
Pillow's JPEG coder is deterministic, so a sample depends on nothing but those
three numbers and the canvas size.

Cost: a sample takes about 0.05-0.2 s (mostly the JPEG round trips). For
training, `cached_stacks` makes a seeded cache of whole samples once (on
worker processes; the cache file's name holds every setting it depends on),
and `cached_batch` draws training batches from it with the eight flips and
quarter turns of the square; held-out scenes are always made afresh.
"""
import hashlib
import io
import os
import multiprocessing

import numpy as np
from PIL import Image
from scipy import fft as sp_fft
from scipy import ndimage

OVERSAMPLE = 4  # scene point samples per camera pixel, each axis
PAD = 16  # the stage's edge padding
FRAMES = (20, 200)
QUALITY = (50, 85)
SEEING = (0.5, 1.5)  # the video's seeing sigma, camera px
JITTER = (0.3, 2.0)  # per-frame offsets' standard deviation, camera px
DIAMETER = (16.0, 60.0)  # the disc's equatorial diameter, camera px
LUMA = (0.2126, 0.7152, 0.0722)
VERSION = 1  # bump when the recipe changes: cache names carry it


def recipe(size=80):
    return (f"phone planets v{VERSION}: {size}x{size} camera px canvas; Jupiter-, Saturn- (ringed) and Mars-like "
            f"limb-darkened discs {DIAMETER[0]:g}-{DIAMETER[1]:g} px across drawn at {OVERSAMPLE}x; "
            f"{FRAMES[0]}-{FRAMES[1]} frames (log-uniform) each shifted (drift + jitter {JITTER[0]:g}-{JITTER[1]:g} "
            f"px, zero mean), seeing-blurred (sigma {SEEING[0]:g}-{SEEING[1]:g} px +-25 %/frame) and "
            "pixel-integrated in the Fourier domain, read + shot noise, 8 bit, JPEG 4:2:0 at quality "
            f"{QUALITY[0]}-{QUALITY[1]}; re-centred on the luminance centroid (Catmull-Rom) and averaged; "
            "truth the pixel-averaged sharp scene; both divided by the stack's bright level and edge-padded "
            f"{PAD} px")


RECIPE = recipe()


def rng_for(seed, stream, index):
    return np.random.Generator(np.random.PCG64([int(seed), int(stream), int(index)]))


# ---------------------------------------------------------------- the level

def bright_level(samples):
    """`enhance::bright_level`: the finite sample at round(0.999 (n - 1)) in
    ascending order, L; when 16 or more finite samples lie above 0.3 L, the
    one at round(0.98 (k - 1)) of those k; at least 1e-6; 1 with no finite
    sample. float32 throughout, as the program computes it."""
    s = np.asarray(samples, dtype=np.float32).ravel()
    s = s[np.isfinite(s)]
    if s.size == 0:
        return np.float32(1.0)
    n = s.size
    top = np.partition(s, min(int(np.floor(0.999 * (n - 1) + 0.5)), n - 1))[min(int(np.floor(0.999 * (n - 1) + 0.5)), n - 1)]
    above = s[s > np.float32(0.3) * top]
    level = top
    k = above.size
    if k >= 16:
        r = min(int(np.floor(0.98 * (k - 1) + 0.5)), k - 1)
        level = np.partition(above, r)[r]
    return np.float32(max(level, np.float32(1e-6)))


def luminance(planes):
    """The program's luminance of three float32 planes: (r 0.2126 + g 0.7152) + b 0.0722."""
    p = np.asarray(planes, dtype=np.float32)
    return (p[0] * np.float32(LUMA[0]) + p[1] * np.float32(LUMA[1])) + p[2] * np.float32(LUMA[2])


def network_input(camera, level):
    """The stage's network input: camera / level, non-finite samples 0, padded
    by 16 px repeating the edges, the side rounded up to a multiple of 4
    first (the rounding's extra columns and rows repeat the edge too)."""
    c = np.asarray(camera, dtype=np.float32) / np.float32(level)
    c = np.where(np.isfinite(c), c, np.float32(0.0))
    h, w = c.shape[1:]
    ph, pw = (h + 3) // 4 * 4, (w + 3) // 4 * 4
    return np.pad(c, ((0, 0), (PAD, ph - h + PAD), (PAD, pw - w + PAD)), mode="edge").astype(np.float32)


# ---------------------------------------------------------------- the scene

def _smooth_step(x, width):
    return 0.5 * (1.0 + np.tanh(x / max(width, 1e-6)))


def _noise_field(rng, u, v, cells=(6, 12), amplitude=1.0):
    """A smooth random field over the disc's surface coordinates (u, v in -1..1)."""
    gy, gx = cells
    grid = rng.standard_normal((gy + 3, gx + 3))
    yy = (v + 1.0) * 0.5 * gy + 1.0
    xx = (u + 1.0) * 0.5 * gx + 1.0
    return amplitude * ndimage.map_coordinates(grid, [yy, xx], order=3, mode="nearest")


def _oval(u, v, u0, v0, a, b, edge=0.35):
    d = np.hypot((u - u0) / a, (v - v0) / b)
    return np.clip(1.0 - _smooth_step(d - 1.0, edge), 0.0, 1.0)


def _jupiter(rng, u, v, lon):
    zone = np.array([1.0, 0.95, 0.84]) * rng.uniform(0.92, 1.0, 3)
    belt = np.array([0.72, 0.54, 0.40]) * rng.uniform(0.85, 1.1, 3)
    vv = v + 0.025 * np.sin(rng.uniform(6, 14) * lon + rng.uniform(0, 6.3)) * rng.uniform(0.3, 1.0)
    mask = np.zeros_like(v)
    for _ in range(rng.integers(3, 7)):
        c = rng.uniform(-0.8, 0.8)
        hw = rng.uniform(0.04, 0.14)
        strength = rng.uniform(0.35, 1.0)
        mask = np.maximum(mask, strength * _smooth_step(hw - np.abs(vv - c), rng.uniform(0.01, 0.04)))
    mask = np.clip(mask + _noise_field(rng, lon / 1.6, v, (8, 16), 0.12), 0.0, 1.0)
    col = zone[:, None, None] * (1 - mask) + belt[:, None, None] * mask
    # A red oval, white ovals and dark barges.
    spots = [(np.array([0.86, 0.50, 0.36]), rng.uniform(0.12, 0.22), rng.uniform(0.07, 0.12), 1)]
    spots += [(np.array([1.05, 1.02, 0.98]), rng.uniform(0.04, 0.08), rng.uniform(0.03, 0.06), rng.integers(0, 4))]
    spots += [(np.array([0.5, 0.35, 0.3]), rng.uniform(0.05, 0.1), rng.uniform(0.025, 0.04), rng.integers(0, 3))]
    for colour, a, b, count in spots:
        for _ in range(int(count)):
            if rng.random() < 0.25 and count == 1:
                continue
            w = _oval(u, v, rng.uniform(-0.7, 0.7), rng.uniform(-0.6, 0.6), a, b) * rng.uniform(0.6, 1.0)
            col = col * (1 - w) + colour[:, None, None] * w
    return col, rng.uniform(0.5, 1.0)


def _saturn(rng, u, v, lon):
    base = np.array([1.0, 0.9, 0.7]) * rng.uniform(0.93, 1.0, 3)
    band = np.array([0.85, 0.74, 0.55])
    mask = np.zeros_like(v)
    for _ in range(rng.integers(2, 5)):
        c = rng.uniform(-0.7, 0.7)
        mask = np.maximum(mask, rng.uniform(0.2, 0.6) * _smooth_step(rng.uniform(0.05, 0.15) - np.abs(v - c), 0.05))
    pole = _smooth_step(np.abs(v) - rng.uniform(0.75, 0.9), 0.05) * rng.uniform(0.3, 0.8)
    col = base[:, None, None] * (1 - mask) + band[:, None, None] * mask
    col = col * (1 - pole) + np.array([0.7, 0.75, 0.8])[:, None, None] * pole
    return col, rng.uniform(0.4, 0.9)


def _mars(rng, u, v, lon):
    bright = np.array([0.95, 0.58, 0.38]) * rng.uniform(0.92, 1.05, 3)
    dark = np.array([0.55, 0.36, 0.27]) * rng.uniform(0.85, 1.1, 3)
    f = _noise_field(rng, lon / 1.6, v, (5, 10), 1.0) + 0.5 * _noise_field(rng, lon / 1.6, v, (10, 20), 1.0)
    mask = np.clip(_smooth_step(f - rng.uniform(0.0, 0.8), rng.uniform(0.1, 0.4)), 0, 1) * rng.uniform(0.5, 1.0)
    col = bright[:, None, None] * (1 - mask) + dark[:, None, None] * mask
    for side in (-1, 1):
        if rng.random() < 0.6:
            cap = _smooth_step(side * v - rng.uniform(0.75, 0.93), 0.015)
            col = col * (1 - cap) + np.array([1.05, 1.05, 1.05])[:, None, None] * cap
    return col, rng.uniform(0.15, 0.45)


KINDS = ("jupiter", "saturn", "mars")


def scene_truth(rng, size, kind=None):
    """The sharp scene at camera scale, (3, size, size) float64 in full-scale
    units, and its description. The scene is drawn at OVERSAMPLE x and also
    returned as point samples (for the frames)."""
    if kind is None:
        kind = KINDS[rng.choice(3, p=[0.45, 0.25, 0.3])]
    f = OVERSAMPLE
    n = size * f
    # Camera coordinates of the point samples: camera pixel i spans [i - 0.5, i + 0.5).
    coords = (np.arange(n) + 0.5) / f - 0.5
    yy, xx = np.meshgrid(coords, coords, indexing="ij")
    flat = {"jupiter": rng.uniform(0.05, 0.07), "saturn": rng.uniform(0.08, 0.11), "mars": 0.0}[kind]
    ring = kind == "saturn" and rng.random() < 0.85
    extent = 2.3 if ring else 1.0
    margin = 6.0 + 3 * JITTER[1]
    rmax = min(DIAMETER[1] / 2, (size / 2 - margin) / extent)
    radius = rng.uniform(DIAMETER[0] / 2, max(rmax, DIAMETER[0] / 2 + 0.5))
    reach = radius * extent + margin
    cx, cy = rng.uniform(reach, size - 1 - reach, 2) if size - 1 - 2 * reach > 0 else ((size - 1) / 2,) * 2
    ang = rng.uniform(-np.pi, np.pi)
    ca, sa = np.cos(ang), np.sin(ang)
    pu = ((xx - cx) * ca + (yy - cy) * sa) / radius
    pv = (-(xx - cx) * sa + (yy - cy) * ca) / radius
    v = pv / (1.0 - flat)
    r2 = pu * pu + v * v
    inside = r2 < 1.0
    mu = np.sqrt(np.clip(1.0 - r2, 0.0, 1.0))
    lon = np.arcsin(np.clip(pu / np.sqrt(np.clip(1 - v * v, 1e-6, None)), -1, 1))
    colour, darkening = {"jupiter": _jupiter, "saturn": _saturn, "mars": _mars}[kind](rng, pu, v, lon)
    peak = rng.uniform(0.35, 0.92)
    body = colour * (mu ** darkening) * inside * peak
    sky = rng.uniform(0.0, 0.03) * rng.uniform(0.9, 1.1, 3)
    img = body
    if ring:
        tilt = rng.uniform(0.08, 0.45)  # sine of the opening angle
        q = pv / tilt
        rho = np.hypot(pu, q)
        inner, outer = rng.uniform(1.2, 1.35), rng.uniform(2.1, 2.3)
        div = rng.uniform(1.85, 1.95)
        ring_b = (_smooth_step(rho - inner, 0.02) * _smooth_step(outer - rho, 0.02) *
                  (1 - 0.85 * _smooth_step(0.04 - np.abs(rho - div), 0.01)) *
                  (0.55 + 0.45 * _smooth_step(rho - 1.6, 0.15)))
        front = ring_b * ((q > 0) | ~inside)  # the far half hides behind the disc
        ring_col = np.array([0.95, 0.88, 0.72]) * peak * rng.uniform(0.55, 0.9)
        shadow = 1.0 - 0.6 * ((q < 0) & inside & (np.abs(pv + tilt * 0.15) < 0.04 * (1 + tilt)))
        img = img * shadow * (1 - front) + ring_col[:, None, None] * front
    img = img + sky[:, None, None]
    truth = img.reshape(3, size, f, size, f).mean(axis=(2, 4))
    info = {"kind": kind, "radius": float(radius), "cx": float(cx), "cy": float(cy), "ring": bool(ring),
            "peak": float(peak)}
    return truth, img, info


# ---------------------------------------------------------------- the video

def _camera_spectrum(points, size):
    """The point samples' spectrum up to 1 cycle per camera pixel, phased so
    that a frame's ifft lands on camera pixel centres; (3, 2 size, 2 size)
    in numpy's frequency order."""
    f = OVERSAMPLE
    n = size * f
    spec = np.fft.fft2(points, axes=(1, 2))
    keep = np.concatenate([np.arange(size), np.arange(n - size, n)])  # |freq| < 1 cycle per camera px
    spec = spec[:, keep][:, :, keep]
    freq = np.fft.fftfreq(2 * size, d=0.5)  # cycles per camera px on the kept bins
    x0 = 0.5 / f - 0.5  # the first point sample's camera coordinate
    phase = np.exp(-2j * np.pi * freq * x0)
    return spec * phase[None, :, None] * phase[None, None, :] / (n * n), freq


def _frames_from_spectrum(spec, freq, size, shifts, sigmas):
    """Frames (k, 3, size, size): the scene moved by shifts (k, 2) as (dx, dy),
    blurred by Gaussian sigmas (k,), integrated over the camera pixel."""
    box = np.sinc(freq)
    s = np.asarray(sigmas)[:, None]
    g = np.exp(-2 * np.pi ** 2 * s * s * freq[None, :] ** 2) * box[None, :]
    tx = (g * np.exp(-2j * np.pi * freq[None, :] * shifts[:, 0:1])).astype(np.complex64)
    ty = (g * np.exp(-2j * np.pi * freq[None, :] * shifts[:, 1:2])).astype(np.complex64)
    t = spec.astype(np.complex64)[None] * (ty[:, :, None] * tx[:, None, :])[:, None]
    folded = t.reshape(len(shifts), 3, 2, size, 2, size).sum(axis=(2, 4))
    return sp_fft.ifft2(folded, axes=(2, 3)).real * np.float32(size * size)


def jpeg_420(frame8, quality):
    """An 8-bit RGB frame (h, w, 3) through a JPEG round trip with 4:2:0 chroma."""
    buf = io.BytesIO()
    Image.fromarray(frame8, "RGB").save(buf, format="JPEG", quality=int(quality), subsampling=2)
    buf.seek(0)
    return np.asarray(Image.open(buf).convert("RGB"))


def _catmull_rom(t):
    t2, t3 = t * t, t * t * t
    return np.stack([-0.5 * t3 + t2 - 0.5 * t, 1.5 * t3 - 2.5 * t2 + 1.0, -1.5 * t3 + 2.0 * t2 + 0.5 * t,
                     0.5 * t3 - 0.5 * t2])


def shift_bicubic(planes, dx, dy):
    """planes (c, h, w) moved by (dx, dy): out(x, y) = in(x - dx, y - dy),
    Catmull-Rom bicubic, positions clamped into the plane."""
    _, h, w = planes.shape

    def axis(n, d):
        src = np.arange(n) - d
        i0 = np.floor(src).astype(int)
        wts = _catmull_rom(src - i0)
        idx = np.clip(i0[None, :] + np.arange(-1, 3)[:, None], 0, n - 1)
        return idx, wts

    ix, wx = axis(w, dx)
    iy, wy = axis(h, dy)
    tmp = sum(planes[:, :, ix[k]] * wx[k][None, None, :] for k in range(4))
    return sum(tmp[:, iy[k], :] * wy[k][None, :, None] for k in range(4))


def centroid(frame):
    """The luminance centroid above a quarter of the frame's peak (x, y)."""
    lum = luminance(frame).astype(np.float64)
    w = np.clip(lum - 0.25 * lum.max(), 0.0, None)
    tot = w.sum()
    if tot <= 0:
        return (frame.shape[2] - 1) / 2, (frame.shape[1] - 1) / 2
    ys, xs = np.mgrid[0:frame.shape[1], 0:frame.shape[2]]
    return float((w * xs).sum() / tot), float((w * ys).sum() / tot)


def video_params(rng):
    lo, hi = FRAMES
    count = int(round(np.exp(rng.uniform(np.log(lo), np.log(hi)))))
    return {"frames": count, "quality": int(rng.integers(QUALITY[0], QUALITY[1] + 1)),
            "seeing": float(rng.uniform(*SEEING)), "jitter": float(rng.uniform(*JITTER)),
            "read": float(rng.uniform(0.003, 0.015)), "shot": float(rng.uniform(0.0005, 0.004))}


def make_sample(seed, stream, index, size=80, frames=None):
    """One video and its stack. Returns a dict: `x` the network input (3,
    size + 32, size + 32) and `y` the truth padded the same way (float32), the
    unpadded `stack` and `truth` in full-scale units (float32), the `level`,
    and `info` (scene and video settings). `frames` overrides the drawn frame
    count (tests)."""
    rng = rng_for(seed, stream, index)
    truth, points, info = scene_truth(rng, size)
    vp = video_params(rng)
    if frames is not None:
        vp["frames"] = int(frames)
    k = vp["frames"]
    drift = np.cumsum(rng.standard_normal((k, 2)) * vp["jitter"] * 0.15, axis=0)
    shifts = drift + rng.standard_normal((k, 2)) * vp["jitter"]
    shifts -= shifts.mean(axis=0)
    sigmas = vp["seeing"] * np.exp(0.25 * rng.standard_normal(k))
    spec, freq = _camera_spectrum(points, size)
    decoded = np.empty((k, 3, size, size), np.float32)
    for start in range(0, k, 32):
        chunk = _frames_from_spectrum(spec, freq, size, shifts[start:start + 32], sigmas[start:start + 32])
        for j, fr in enumerate(chunk):
            var = np.float32(vp["read"] ** 2) + np.float32(vp["shot"]) * np.clip(fr, 0.0, None)
            noisy = fr + np.sqrt(var) * rng.standard_normal(fr.shape, dtype=np.float32)
            f8 = np.clip(np.round(noisy * 255.0), 0, 255).astype(np.uint8).transpose(1, 2, 0)
            decoded[start + j] = jpeg_420(np.ascontiguousarray(f8), vp["quality"]).transpose(2, 0, 1) / 255.0
    cents = np.array([centroid(fr) for fr in decoded])
    ref = cents.mean(axis=0)
    acc = np.zeros((3, size, size))
    for fr, (cx, cy) in zip(decoded, cents):
        acc += shift_bicubic(fr.astype(np.float64), ref[0] - cx, ref[1] - cy)
    stack = (acc / k).astype(np.float32)
    truth = truth.astype(np.float32)
    level = bright_level(luminance(stack))
    info.update(vp)
    info["residual_offset"] = [float(v) for v in ref - np.array([info["cx"], info["cy"]])]
    return {"x": network_input(stack, level), "y": network_input(truth, level), "stack": stack, "truth": truth,
            "level": float(level), "info": info}


# ---------------------------------------------------------------- training batches

def _one(task):
    seed, stream, index, size = task
    s = make_sample(seed, stream, index, size)
    return s["x"], s["y"]


def cache_path(folder, seed, stream, count, size):
    key = hashlib.sha256(f"{RECIPE}|{VERSION}|{seed}|{stream}|{count}|{size}".encode()).hexdigest()[:12]
    return os.path.join(folder, f"phone_cache_s{seed}_n{count}_c{size}_{key}.npz")


def cached_stacks(folder, seed, stream, count, size=80, workers=None, log=print):
    """(x, y): `count` samples (index 0..count-1 of the stream), kept as
    float16 to halve memory (a rounding error below 5e-4 of the level at the
    body's top, under the stacks' own noise), made on worker processes once
    and kept in FOLDER."""
    path = cache_path(folder, seed, stream, count, size)
    if os.path.exists(path):
        with np.load(path) as d:
            return d["x"], d["y"]
    tasks = [(seed, stream, i, size) for i in range(count)]
    workers = workers or os.cpu_count()
    log(f"making {count} phone stacks on {workers} processes into {path}")
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        pairs = pool.map(_one, tasks, chunksize=4)
    x = np.stack([p[0] for p in pairs]).astype(np.float16)
    y = np.stack([p[1] for p in pairs]).astype(np.float16)
    os.makedirs(folder, exist_ok=True)
    tmp = f"{path}.{os.getpid()}.part.npz"
    np.savez(tmp, x=x, y=y)
    os.replace(tmp, path)
    return x, y


def dihedral(a, k):
    """One of the square's eight symmetries on (..., h, w) arrays."""
    a = np.rot90(a, k % 4, axes=(-2, -1))
    return a[..., ::-1] if k >= 4 else a


def cached_batch(cache, seed, batch_index, count):
    """Batch `batch_index` drawn from the cache: seeded picks and symmetries;
    (x, y) as (count, 3, S, S) float32."""
    x, y = cache
    rng = rng_for(seed, 101, batch_index)
    picks = rng.integers(0, len(x), count)
    syms = rng.integers(0, 8, count)
    xs = np.stack([dihedral(x[p], s) for p, s in zip(picks, syms)]).astype(np.float32)
    ys = np.stack([dihedral(y[p], s) for p, s in zip(picks, syms)]).astype(np.float32)
    return xs, ys
