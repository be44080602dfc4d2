"""Seeded training data for MODEL_UNET and MODEL_DENOISE.

A sample is a synthetic deep-sky field in electrons per pixel (sky level,
gradient, faint nebula with sharp-edged dust lanes, stars with power-law
fluxes and Gaussian profiles), the same field with stacking noise (white
photon noise; noise correlated by the registration's sub-pixel
interpolation; noise correlated by Bayer demosaicing; hot pixels), both
stretched by one asinh stretch fitted on the noisy plane, and then both
normalised by the noisy plane's robust level m and noise s, as the tiled
restoration feeds the network.

Everything is drawn from numpy's PCG64 seeded by (seed, stream, index), so a
sample depends on nothing but those three numbers.
"""
import numpy as np
from scipy import ndimage

SKY_LEVELS = (20.0, 80.0, 320.0, 1280.0)  # stacked e-/px at sky
FAINT_EXTRA = (0.001, 0.004)  # training fields' extra faint stars per pixel, drawn evenly in this range
NEBULA = (0.05, 0.8)  # the nebula's peak over the sky level, drawn evenly in this range


def recipe(faint_extra=FAINT_EXTRA, stretch="asinh", nebula=NEBULA):
    """The data recipe's description, as training records name it."""
    lo, hi = faint_extra
    fitted = ("the program's display stretch (black 2.8 sigma under the median, asinh to 0.096, midtone to 0.16, "
              "roll-off, shoulder 0.5) fitted on the noisy 256x256 field scaled to white at its brightest sample"
              if stretch == "program" else "asinh stretch fitted on the noisy 256x256 field")
    return ("deep-sky fields: sky 20/80/320/1280 e-/px, gradient, "
            f"nebula {nebula[0]:g}-{nebula[1]:g} sky (3 scales, "
            f"dust-lane edges), stars power-law 0.5-3000 sigma peak plus {lo:g}-{hi:g}/px more at 2-12 sigma, "
            "FWHM 1.5-4 px; noise white + "
            "registration-correlated (4 bilinear sub-pixel shifts) + Bayer-correlated (bilinear "
            "demosaic), mixed at random weights; hot pixels 1e-4..1e-3; " + fitted +
            "; normalised by its median and MAD noise, then cut into 4 training windows")


RECIPE = recipe()

MAD = 1.4826


def rng_for(seed, stream, index):
    return np.random.Generator(np.random.PCG64([int(seed), int(stream), int(index)]))


def _nebula(rng, size):
    field = np.zeros((size, size))
    for scale in (4.0, 12.0, 32.0):
        f = ndimage.gaussian_filter(rng.standard_normal((size, size)), min(scale, size / 4), mode="wrap")
        f -= f.mean()
        field += f / max(f.std(), 1e-3) * rng.uniform(0.3, 1.0)
    field = np.exp(np.clip(field * rng.uniform(0.4, 0.9), -6, 6))
    field /= field.max()
    # Dust lanes: a few sharp-edged dark regions (half planes and discs).
    yy, xx = np.mgrid[0:size, 0:size].astype(np.float64)
    for _ in range(rng.integers(1, 4)):
        if rng.random() < 0.5:
            ang = rng.uniform(0, np.pi)
            off = rng.uniform(-0.3, 0.3) * size
            d = (xx - size / 2) * np.cos(ang) + (yy - size / 2) * np.sin(ang) - off
        else:
            cx, cy, r = rng.uniform(0, size, 2).tolist() + [rng.uniform(0.05, 0.3) * size]
            d = np.hypot(xx - cx, yy - cy) - r
        mask = ndimage.gaussian_filter((d > 0).astype(np.float64), rng.uniform(0.3, 1.2))
        field *= 1.0 - rng.uniform(0.4, 0.95) * mask
    return field


def _stars(rng, size, sky, sigma_e, faint_extra=None):
    """The star plane (e-/px) and its star list: rows of (x, y, peak e-, FWHM px).
    With faint_extra (lo, hi), a second set of stars with peaks spread evenly
    over 2-12 sigma joins them, lo-hi per pixel (training fields only)."""
    n = rng.poisson(size * size * rng.uniform(0.002, 0.01))
    img = np.zeros((size, size))
    if n == 0:
        return img, np.zeros((0, 4))
    fwhm = rng.uniform(1.5, 4.0)
    s = fwhm / 2.3548
    # Peaks from 0.5 sigma (lost in the noise) to very bright, power law.
    peaks = 0.5 * sigma_e * (1.0 + rng.pareto(0.8, n))
    peaks = np.minimum(peaks, 3000 * sigma_e)
    flux = peaks * 2 * np.pi * s * s
    x = rng.uniform(0, size - 1, n)
    y = rng.uniform(0, size - 1, n)
    if faint_extra:
        # The power law gives few stars near the detection limit, where an L1
        # fit learns to flatten them; these teach it to keep them.
        m = rng.poisson(size * size * rng.uniform(*faint_extra))
        peaks = np.concatenate([peaks, rng.uniform(2.0, 12.0, m) * sigma_e])
        x = np.concatenate([x, rng.uniform(0, size - 1, m)])
        y = np.concatenate([y, rng.uniform(0, size - 1, m)])
        n += m
        flux = peaks * 2 * np.pi * s * s
    x0, y0 = np.floor(x).astype(int), np.floor(y).astype(int)
    fx, fy = x - x0, y - y0
    x1, y1 = np.minimum(x0 + 1, size - 1), np.minimum(y0 + 1, size - 1)
    np.add.at(img, (y0, x0), flux * (1 - fx) * (1 - fy))
    np.add.at(img, (y0, x1), flux * fx * (1 - fy))
    np.add.at(img, (y1, x0), flux * (1 - fx) * fy)
    np.add.at(img, (y1, x1), flux * fx * fy)
    table = np.stack([x, y, peaks, np.full(n, fwhm)], axis=1)
    return ndimage.gaussian_filter(img, s, mode="constant"), table


def _registration_noise(rng, size):
    # The mean of frames each resampled at a sub-pixel shift (bilinear).
    acc = np.zeros((size, size))
    k = 4
    for _ in range(k):
        n = rng.standard_normal((size + 1, size + 1))
        fx, fy = rng.random(2)
        acc += ((1 - fx) * (1 - fy) * n[:-1, :-1] + fx * (1 - fy) * n[:-1, 1:] +
                (1 - fx) * fy * n[1:, :-1] + fx * fy * n[1:, 1:])
    return acc / acc.std()


def _bayer_noise(rng, size):
    # White noise on an RGGB mosaic, bilinear demosaic, luminance mix.
    n = rng.standard_normal((size, size))
    r = np.zeros((size, size)); g = np.zeros((size, size)); b = np.zeros((size, size))
    r[0::2, 0::2] = n[0::2, 0::2]
    b[1::2, 1::2] = n[1::2, 1::2]
    g[0::2, 1::2] = n[0::2, 1::2]
    g[1::2, 0::2] = n[1::2, 0::2]
    krb = np.array([[0.25, 0.5, 0.25], [0.5, 1.0, 0.5], [0.25, 0.5, 0.25]])
    kg = np.array([[0.0, 0.25, 0.0], [0.25, 1.0, 0.25], [0.0, 0.25, 0.0]])
    lum = (0.3 * ndimage.convolve(r, krb, mode="mirror") + 0.59 * ndimage.convolve(g, kg, mode="mirror") +
           0.11 * ndimage.convolve(b, krb, mode="mirror"))
    return lum / lum.std()


def field_parts(rng, size, sky, faint_extra=None, nebula=NEBULA):
    """(clean, noisy, star plane, star list) in e-/px; the star list's rows
    are (x, y, peak e-, FWHM px), the star plane is the stars' share of clean.
    faint_extra (a density range) adds the training fields' extra faint stars
    (see _stars); nebula is the range of the nebula's peak over the sky."""
    sigma_sky = np.sqrt(sky)
    yy, xx = np.mgrid[0:size, 0:size] / size
    gradient = sky * rng.uniform(-0.05, 0.05) * (xx - 0.5) + sky * rng.uniform(-0.05, 0.05) * (yy - 0.5)
    cloud = _nebula(rng, size) * sky * rng.uniform(*nebula)
    stars, table = _stars(rng, size, sky, sigma_sky, faint_extra)
    clean = sky + gradient + cloud + stars
    w = rng.dirichlet((1.0, 1.0, 1.0))
    unit = w[0] * rng.standard_normal((size, size)) + w[1] * _registration_noise(rng, size) + \
        w[2] * _bayer_noise(rng, size)
    unit /= unit.std()
    noisy = clean + unit * np.sqrt(np.maximum(clean, 1.0))
    hot = rng.random((size, size)) < rng.uniform(1e-4, 1e-3)
    noisy[hot] += rng.uniform(10, 100, hot.sum()) * sigma_sky
    return clean, noisy, stars, table


def field(rng, size, sky, faint_extra=None, nebula=NEBULA):
    """(clean, noisy) in e-/px."""
    return field_parts(rng, size, sky, faint_extra, nebula)[:2]


def stretch_fit(noisy):
    """An asinh stretch fitted on the noisy plane: sky near 0.1, the brightest
    0.01 % near 1."""
    flat = noisy.ravel()
    bg = np.median(flat)
    sig = MAD * np.median(np.abs(flat - bg)) + 1e-9
    top = max(np.percentile(flat, 99.99), bg + 10 * sig)
    k = 0.5
    full = np.arcsinh(k * (top - bg) / sig)
    return lambda x: 0.1 + 0.9 * np.arcsinh(k * (x - bg) / sig) / full


# The program's display stretch (the finishing render's own fit on the noisy
# picture), mirrored in float32 for a mono picture scaled to white 1.0 at its
# brightest sample: black point 2.8 robust sigma under the median, an asinh
# whose strength puts the median at 0.16 x 0.6, a midtone transfer that takes
# it on to 0.16, the roll-off above 0.8, the highlight shoulder (0.5) and the
# clamp to [0, 1].
PROGRAM_TARGET, PROGRAM_ASINH_SHARE, PROGRAM_SHADOW_CLIP, PROGRAM_SHOULDER = 0.16, 0.6, 2.8, 0.5
_f = np.float32


def _upper_median(v):
    return np.partition(v, len(v) // 2)[len(v) // 2]


def _mtf(m, x):
    e = x * (_f(2) * m - _f(1))
    with np.errstate(divide="ignore", invalid="ignore"):
        out = np.where(np.abs(e - m) < _f(1e-9), x, x * (m - _f(1)) / (e - m))
    out = np.where(x <= 0, _f(0), np.where(x >= 1, _f(1), out))
    return out.astype(np.float32)


def program_stretch_fit(noisy):
    """The program's stretch fitted on `noisy` (any units: scaled to white
    1.0 at its brightest sample first); returns the function that applies it."""
    white = _f(np.max(noisy))
    flat = (noisy.ravel() / white).astype(np.float32)
    vals = flat[::max(flat.size // 400000, 1)]
    vals = vals[np.isfinite(vals)]
    m0 = _upper_median(vals)
    sigma = _f(1.4826) * _upper_median(np.abs(vals - m0))
    black = min(max(m0 - _f(PROGRAM_SHADOW_CLIP) * max(sigma, _f(1e-7)), _f(0)), max(m0 - _f(1e-4), _f(0)))
    scale = max(_f(1) - black, _f(1e-6))
    median = max(_upper_median(np.maximum((vals - black) / scale, _f(0))), _f(1e-6))
    a = _f(min(max(PROGRAM_TARGET * PROGRAM_ASINH_SHARE, 0.001), 0.5))
    beta, stretched = _f(0), median
    if not (np.arcsinh(median) / np.arcsinh(_f(1)) >= a):
        lo, hi = _f(1), _f(100000)
        for _ in range(40):
            product = lo * hi
            mid = np.sqrt(product)
            value = median if product == 0 else np.arcsinh(median * mid) / np.arcsinh(mid)
            lo, hi = (mid, hi) if value < a else (lo, mid)
        beta = np.sqrt(lo * hi)
        stretched = np.arcsinh(median * beta) / np.arcsinh(beta)
    midtone = _f(0.5)
    if 0 < stretched < 1:
        w = _f(min(max(PROGRAM_TARGET, 0.001), 0.999))
        d = w + stretched * (_f(1) - _f(2) * w)
        if abs(d) >= 1e-9:
            midtone = _f(min(max(stretched * (_f(1) - w) / d, 1e-4), 0.9999))

    def apply(x):
        v = np.maximum((x.astype(np.float32) / white - black) / scale, _f(0))
        if beta > 0:
            v = np.arcsinh(beta * v) / np.arcsinh(beta)
        knee, width = _f(0.8), _f(0.19999999)
        v = np.where(v > knee, knee + width * (_f(1) - np.exp((v - knee) / -width)), v).astype(np.float32)
        v = _mtf(midtone, v)
        k = _f(min(max(1 - PROGRAM_SHOULDER, 0.05), 0.99))
        g = _f(1) - k
        t = np.clip((v - k) / g, 0, 1)
        v = np.where(v > k, k + g * t / (_f(PROGRAM_SHOULDER) * (1 - t) + 1), v)
        return np.clip(np.nan_to_num(v, nan=0.0), 0, 1).astype(np.float32)
    return apply


# Which stretch the generators use: "asinh" (stretch_fit) or "program"
# (program_stretch_fit); set once before generating (train.py --stretch).
STRETCH = "asinh"


def fit_stretch(noisy):
    return program_stretch_fit(noisy) if STRETCH == "program" else stretch_fit(noisy)


def robust(plane):
    """m and s as the tiled restoration measures them (every 7th sample)."""
    s = np.sort(plane.ravel()[::7].astype(np.float32))
    m = s[len(s) // 2]
    d = np.sort(np.abs(s - m))
    return np.float32(m), np.float32(d[len(d) // 2] * np.float32(MAD) + np.float32(1e-6))


def scene(seed, stream, index, size=96, sky=None):
    """One held-out scene with everything the measures need: the stretched
    noisy and clean planes, the network's normalised input and truth (float32),
    (m, s), the sky level and its noise in e-, the star plane (e-/px) and the
    star list (x, y, peak e-, FWHM px)."""
    rng = rng_for(seed, stream, index)
    if sky is None:
        sky = SKY_LEVELS[rng.integers(len(SKY_LEVELS))]
    clean, noisy, stars, table = field_parts(rng, size, sky)
    st = fit_stretch(noisy)
    sn, sc = st(noisy), st(clean)
    m, s = robust(sn)
    return {"noisy": sn, "clean": sc, "x": ((sn - m) / s).astype(np.float32),
            "y": ((sc - m) / s).astype(np.float32), "m": m, "s": s, "sky": sky, "sigma_e": float(np.sqrt(sky)),
            "stars": stars, "table": table}


def sample(seed, stream, index, size=96, sky=None):
    """One pair (noisy, clean) normalised as the network sees them, float32,
    plus the (m, s) used and the sky level."""
    sc = scene(seed, stream, index, size, sky)
    return sc["x"], sc["y"], (sc["m"], sc["s"]), sc["sky"]


def crops(seed, stream, index, field_size, crop, count, sky=None, faint_extra=FAINT_EXTRA, nebula=NEBULA):
    """`count` crop x crop windows of one field: stretched and normalised on
    the whole field before cropping, as the program measures the whole plane
    before it cuts tiles."""
    rng = rng_for(seed, stream, index)
    if sky is None:
        sky = SKY_LEVELS[rng.integers(len(SKY_LEVELS))]
    clean, noisy = field(rng, field_size, sky, faint_extra, nebula)
    st = fit_stretch(noisy)
    sn, sc = st(noisy), st(clean)
    m, s = robust(sn)
    x, y = (sn - m) / s, (sc - m) / s
    out = []
    for _ in range(count):
        y0, x0 = rng.integers(0, field_size - crop + 1, 2)
        out.append((x[y0:y0 + crop, x0:x0 + crop].astype(np.float32), y[y0:y0 + crop, x0:x0 + crop].astype(np.float32)))
    return out


def batch(seed, stream, batch_index, count, crop=96, field_size=256, per_field=4, faint_extra=FAINT_EXTRA,
          nebula=NEBULA):
    """Training batch `batch_index`: count windows, per_field from each field;
    (noisy, truth) as (count, 1, crop, crop) float32."""
    fields = -(-count // per_field)
    pairs = []
    for f in range(fields):
        pairs += crops(seed, stream, batch_index * fields + f, field_size, crop, per_field,
                       faint_extra=faint_extra, nebula=nebula)
    pairs = pairs[:count]
    return np.stack([p[0] for p in pairs])[:, None], np.stack([p[1] for p in pairs])[:, None]


# ---------------------------------------------------------------------------
# Single-frame restoration (MODEL_SINGLE_FRAME)
#
# The master is the mean of 1-3 short frames: the same deep-sky field, seen
# through a PSF 1.2-1.4 times wider than the deep truth's, with the photon
# noise of 5-60 e-/px of sky per frame (plus white or Bayer-correlated read
# structure and, with more than one frame, the registration's correlation)
# and the hot pixels a few frames cannot reject. The truth is the clean
# field at its own, narrower PSF. Both are stretched by one asinh stretch
# fitted on the noisy master, measured by the noisy plane's robust m and s,
# and taken into the network's domain asinh(((v - m) / s) / 3), as the
# single-frame stage feeds its U-Net.

SINGLE_SKY_RANGE = (5.0, 60.0)  # e-/px at sky per frame, drawn log-evenly
SINGLE_FRAMES = (1, 3)  # frames in the master, drawn evenly
SINGLE_PSF_RATIO = (1.2, 1.4)  # input FWHM over the truth's
SINGLE_SKY_LEVELS = (5.0, 15.0, 60.0)  # held-out levels, e-/px per frame
ASINH_SCALE = 3.0


def single_recipe(faint_extra=FAINT_EXTRA):
    lo, hi = faint_extra
    return ("single-frame masters: the deep-sky field (gradient, nebula 0.05-0.8 sky with dust-lane edges, "
            f"stars power-law 0.5-3000 sigma peak plus {lo:g}-{hi:g}/px more at 2-12 sigma, truth FWHM 1.5-4 px) "
            f"as the mean of {SINGLE_FRAMES[0]}-{SINGLE_FRAMES[1]} frames of {SINGLE_SKY_RANGE[0]:g}-"
            f"{SINGLE_SKY_RANGE[1]:g} e-/px sky each (log-even), the input seen through a Gaussian PSF "
            f"{SINGLE_PSF_RATIO[0]:g}-{SINGLE_PSF_RATIO[1]:g}x the truth's FWHM; photon noise white + "
            "Bayer-correlated (+ registration-correlated with 2-3 frames) at random weights; hot pixels "
            "1e-4..1e-3; asinh stretch fitted on the noisy 256x256 master; input and truth normalised by the "
            "noisy plane's median and MAD noise and taken to asinh(v/3); target the noise-free truth at its "
            "narrower PSF; 4 training windows per field")


SINGLE_RECIPE = single_recipe()


def single_field_parts(rng, size, sky=None, frames=None, faint_extra=None):
    """One single-frame master in e-/px per frame. Returns a dict: truth
    (noise-free, narrow PSF), blurred (noise-free, the input's wider PSF),
    noisy (the master), stars (the truth's star plane), table (x, y, peak e-,
    truth FWHM px), sky (per frame), frames, ratio (input FWHM over the
    truth's), sigma_e (the master's noise at sky, e-)."""
    if sky is None:
        lo, hi = SINGLE_SKY_RANGE
        sky = float(np.exp(rng.uniform(np.log(lo), np.log(hi))))
    if frames is None:
        frames = int(rng.integers(SINGLE_FRAMES[0], SINGLE_FRAMES[1] + 1))
    ratio = float(rng.uniform(*SINGLE_PSF_RATIO))
    sigma_e = float(np.sqrt(sky / frames))
    yy, xx = np.mgrid[0:size, 0:size] / size
    gradient = sky * rng.uniform(-0.05, 0.05) * (xx - 0.5) + sky * rng.uniform(-0.05, 0.05) * (yy - 0.5)
    nebula = _nebula(rng, size) * sky * rng.uniform(0.05, 0.8)
    stars, table = _stars(rng, size, sky, sigma_e, faint_extra)
    truth = sky + gradient + nebula + stars
    # The input's PSF: the truth's Gaussian widened by `ratio` (FWHMs add in
    # quadrature), applied to the whole field.
    fwhm = float(table[0, 3]) if len(table) else 2.5
    extra = fwhm / 2.3548 * np.sqrt(ratio * ratio - 1.0)
    blurred = ndimage.gaussian_filter(truth, extra, mode="nearest")
    parts = [rng.standard_normal((size, size)), _bayer_noise(rng, size)]
    if frames > 1:
        parts.append(_registration_noise(rng, size))
    w = rng.dirichlet(np.ones(len(parts)))
    unit = sum(wi * p for wi, p in zip(w, parts))
    unit /= unit.std()
    noisy = blurred + unit * np.sqrt(np.maximum(blurred, 1.0) / frames)
    hot = rng.random((size, size)) < rng.uniform(1e-4, 1e-3)
    noisy[hot] += rng.uniform(10, 100, hot.sum()) * sigma_e
    return {"truth": truth, "blurred": blurred, "noisy": noisy, "stars": stars, "table": table, "sky": sky,
            "frames": frames, "ratio": ratio, "sigma_e": sigma_e}


def to_network(plane, m, s):
    """The asinh domain restore_tiled_asinh feeds a network: asinh(((v - m) / s) / 3)."""
    return np.arcsinh((plane.astype(np.float64) - m) / s / ASINH_SCALE)


def from_network(out, m, s):
    """A network's output back to the plane's units: m + s * 3 sinh(out)."""
    return m + s * ASINH_SCALE * np.sinh(out.astype(np.float64))


def single_scene(seed, stream, index, size=256, sky=None, frames=None, faint_extra=None):
    """One single-frame scene: the stretched noisy master and truth, the
    network's input x and target y (float32, asinh domain), (m, s), the
    linear-normalised input (what the general U-Net's plain tiled run sees),
    and the measures' star plane, star list and noise."""
    rng = rng_for(seed, stream, index)
    p = single_field_parts(rng, size, sky, frames, faint_extra)
    st = stretch_fit(p["noisy"])
    sn, sc = st(p["noisy"]), st(p["truth"])
    m, s = robust(sn)
    return {"noisy": sn, "clean": sc, "x": to_network(sn, m, s).astype(np.float32),
            "y": to_network(sc, m, s).astype(np.float32), "x_linear": ((sn - m) / s).astype(np.float32),
            "m": m, "s": s, "sky": p["sky"], "frames": p["frames"], "ratio": p["ratio"],
            "sigma_e": p["sigma_e"], "stars": p["stars"], "table": p["table"]}


def single_batch(seed, stream, batch_index, count, crop=96, field_size=256, per_field=4,
                 faint_extra=FAINT_EXTRA):
    """Single-frame training batch `batch_index`: count windows, per_field
    from each master, normalised on the whole master before cropping;
    (input, target) as (count, 1, crop, crop) float32 in the asinh domain."""
    fields = -(-count // per_field)
    xs, ys = [], []
    for f in range(fields):
        rng = rng_for(seed, stream, batch_index * fields + f)
        p = single_field_parts(rng, field_size, faint_extra=faint_extra)
        st = stretch_fit(p["noisy"])
        m, s = robust(st(p["noisy"]))
        x, y = to_network(st(p["noisy"]), m, s), to_network(st(p["truth"]), m, s)
        for _ in range(per_field):
            y0, x0 = rng.integers(0, field_size - crop + 1, 2)
            xs.append(x[y0:y0 + crop, x0:x0 + crop].astype(np.float32))
            ys.append(y[y0:y0 + crop, x0:x0 + crop].astype(np.float32))
    return np.stack(xs[:count])[:, None], np.stack(ys[:count])[:, None]


# ---- MODEL_DEBLUR / MODEL_DEBLUR_SMALL ---------------------------------------
#
# A deblur sample is the linear luminance of a deep-sky master (white 1.0) and
# the same field with every star's FWHM times 0.7 at the same flux. Stars are
# circular Moffat profiles, one FWHM and beta per field, point-sampled at the
# pixel centres (the profile is the effective PSF, pixel included) and each
# star's samples normalised to its flux, so the input and the truth hold
# exactly the same light per star. Sky, gradient and the faint nebula are the
# same in both (the nebula is background, not sharpened). Stacked noise (the
# white / registration / Bayer mix above, photon scale sqrt(clean)) is in
# the input only: the truth is noise-free. White is a drawn share of the
# field's electrons; the input clips at 1.0. Clipping in the truth: the truth
# is clipped at 1.0 too, and wherever the input is clipped the truth is 1.0,
# so the network learns to leave a clipped core as it is (the stage keeps the
# measured luminance there anyway) instead of inventing a core it cannot see.

DEBLUR_SKY = (300.0, 5000.0)  # stacked e-/px at sky, drawn log-uniform
DEBLUR_FWHM = (1.5, 6.0)  # input FWHM px, drawn evenly per field
DEBLUR_SMALL_FWHM = (1.5, 3.0)
DEBLUR_BETA = (2.5, 4.5)  # Moffat beta, drawn evenly per field
DEBLUR_SKY_SHARE = (0.005, 0.15)  # sky level / white, drawn log-uniform
SHARPEN = 0.7  # truth FWHM / input FWHM
DEBLUR_PAD = 16  # stars are drawn this far outside the field too, so their wings enter
STAMP_REACH = (3, 4, 6, 8, 12, 16, 24, 32, 48, 64)  # stamp half-sides; a star takes the first that holds its light


def deblur_recipe(fwhm=DEBLUR_FWHM):
    lo, hi = fwhm
    return ("deblur fields (linear master luminance, white 1.0): sky 300-5000 e-/px log-uniform, white at "
            "sky/(0.005-0.15) log-uniform, gradient, nebula 0.05-0.8 sky as the denoise fields (same in input and "
            f"truth); Moffat stars point-sampled and normalised to their flux, FWHM {lo:g}-{hi:g} px and beta "
            "2.5-4.5 per field, peaks power-law 0.5 sigma up (cap 5x white) plus Poisson(3) at 0.3-5x white, "
            "drawn 16 px beyond the border too; truth = the same stars at FWHM x 0.7, same flux, no noise, "
            "clipped at 1.0 and 1.0 wherever the input clips; noise white + registration- + Bayer-correlated at "
            "random weights x sqrt(clean e-), no hot pixels; input clipped at 1.0; the network sees "
            "asinh(((v - m)/s)/3) with m, s the input's robust level and noise over the whole 256x256 field, "
            "and is trained on 4 windows of each field, L1 against the truth in the same domain")


def moffat_alpha(fwhm, beta):
    return fwhm / (2.0 * np.sqrt(2.0 ** (1.0 / beta) - 1.0))


def moffat_peak(fwhm, beta):
    """The peak of a unit-flux Moffat profile (continuous)."""
    a = moffat_alpha(fwhm, beta)
    return (beta - 1.0) / (np.pi * a * a)


def stamp_reach(flux, fwhm, beta, floor):
    """Per star the stamp half-side: the smallest of STAMP_REACH (at least
    2 FWHM) at which the profile has fallen below `floor` (same units as
    flux per pixel)."""
    a = moffat_alpha(fwhm, beta)
    top = np.maximum(moffat_peak(fwhm, beta) * np.asarray(flux, np.float64) / floor, 1.0)
    need = a * np.sqrt(np.maximum(top ** (1.0 / beta) - 1.0, 0.0))
    need = np.maximum(need, 2.0 * fwhm)
    reach = np.full(need.shape, STAMP_REACH[-1])
    for r in reversed(STAMP_REACH):
        reach[need <= r] = r
    return reach


def render_moffat(size, x, y, flux, fwhm, beta, reach):
    """Stars (x, y, flux, reach per star) of one Moffat profile on a
    size x size plane: sampled at the pixel centres over the (2 reach + 1)^2
    pixels around the nearest pixel, the samples of each star normalised to
    its flux; the parts outside the plane are dropped."""
    return render_moffats(size, x, y, flux, (fwhm,), beta, reach)[0]


def render_moffats(size, x, y, flux, fwhms, beta, reach):
    """render_moffat for several FWHMs of the same stars at once (one plane
    per FWHM, the stamps shared)."""
    x, y, flux = (np.asarray(v, np.float64) for v in (x, y, flux))
    reach = np.asarray(reach).astype(int)
    out = [np.zeros(size * size) for _ in fwhms]
    for r in np.unique(reach):
        sel = reach == r
        d = np.arange(-r, r + 1)
        cx, cy = np.rint(x[sel]).astype(int), np.rint(y[sel]).astype(int)
        xs, ys = cx[:, None] + d[None, :], cy[:, None] + d[None, :]
        dx2, dy2 = (xs - x[sel][:, None]) ** 2, (ys - y[sel][:, None]) ** 2
        r2 = dy2[:, :, None] + dx2[:, None, :]
        inside = ((ys >= 0) & (ys < size))[:, :, None] & ((xs >= 0) & (xs < size))[:, None, :]
        idx = (ys[:, :, None] * size + xs[:, None, :])[inside]
        for plane, fwhm in zip(out, fwhms):
            # (1 + r^2 / alpha^2)^-beta
            prof = np.exp(-beta * np.log1p(r2 * (1.0 / moffat_alpha(fwhm, beta) ** 2)))
            prof *= (flux[sel] / prof.sum(axis=(1, 2)))[:, None, None]
            plane += np.bincount(idx, weights=prof[inside], minlength=size * size)
    return [plane.reshape(size, size) for plane in out]


def deblur_field(rng, size, sky=None, fwhm_range=DEBLUR_FWHM):
    """One deblur field; everything the trainer and the measures need (see
    deblur_scene)."""
    if sky is None:
        sky = float(np.exp(rng.uniform(np.log(DEBLUR_SKY[0]), np.log(DEBLUR_SKY[1]))))
    sigma_e = np.sqrt(sky)
    white = sky / float(np.exp(rng.uniform(np.log(DEBLUR_SKY_SHARE[0]), np.log(DEBLUR_SKY_SHARE[1]))))
    fwhm = rng.uniform(*fwhm_range)
    beta = rng.uniform(*DEBLUR_BETA)
    yy, xx = np.mgrid[0:size, 0:size] / size
    gradient = sky * rng.uniform(-0.05, 0.05) * (xx - 0.5) + sky * rng.uniform(-0.05, 0.05) * (yy - 0.5)
    nebula = _nebula(rng, size) * sky * rng.uniform(0.05, 0.8)
    background = sky + gradient + nebula
    # Stars: a power law from below the noise, and a few near or past white.
    span = size + 2 * DEBLUR_PAD
    n = rng.poisson(span * span * rng.uniform(0.002, 0.008))
    peaks = np.minimum(0.5 * sigma_e * (1.0 + rng.pareto(0.8, n)), 5.0 * white)
    bright = rng.poisson(3.0)
    peaks = np.concatenate([peaks, white * np.exp(rng.uniform(np.log(0.3), np.log(5.0), bright))])
    n += bright
    x = rng.uniform(-DEBLUR_PAD, size - 1 + DEBLUR_PAD, n)
    y = rng.uniform(-DEBLUR_PAD, size - 1 + DEBLUR_PAD, n)
    flux = peaks / moffat_peak(fwhm, beta)
    reach = stamp_reach(flux, fwhm, beta, 0.02 * sigma_e)
    stars_in, stars_truth = render_moffats(size, x, y, flux, (fwhm, SHARPEN * fwhm), beta, reach)
    w = rng.dirichlet((1.0, 1.0, 1.0))
    unit = w[0] * rng.standard_normal((size, size)) + w[1] * _registration_noise(rng, size) + \
        w[2] * _bayer_noise(rng, size)
    unit /= unit.std()
    clean = background + stars_in
    noisy = clean + unit * np.sqrt(np.maximum(clean, 1.0))
    inp = noisy / white
    clipped = inp >= 1.0
    inp = np.minimum(inp, 1.0)
    truth = np.minimum((background + stars_truth) / white, 1.0)
    truth[clipped] = 1.0
    table = np.stack([x, y, flux, peaks, reach], axis=1)
    return {"input": inp, "truth": truth, "clipped": clipped, "background": background / white,
            "stars_in": stars_in / white, "stars_truth": stars_truth / white, "table": table,
            "fwhm": fwhm, "beta": beta, "sky": sky, "white": white, "sigma": sigma_e / white}


def deblur_scene(seed, stream, index, size=256, sky=None, fwhm_range=DEBLUR_FWHM):
    """One deblur field, master units (white 1.0): `input` (clipped at 1,
    noisy), `truth`, `clipped` (where the input clips), `background` (sky,
    gradient and nebula), `stars_in` / `stars_truth` (the stars' light),
    `table` (rows x, y, flux e-, input peak e-, stamp reach), `fwhm`, `beta`
    (the input's Moffat), `sky` (e-/px), `white` (e- at 1.0), `sigma` (the
    sky's noise), (`m`, `s`) measured on the input as the tiled restoration
    does, and `x`, `y`: the network's input and truth (float32)."""
    sc = deblur_field(rng_for(seed, stream, index), size, sky, fwhm_range)
    m, s = robust(sc["input"].astype(np.float32))
    sc["m"], sc["s"] = m, s
    sc["x"] = to_network(sc["input"], m, s).astype(np.float32)
    sc["y"] = to_network(sc["truth"], m, s).astype(np.float32)
    return sc


def deblur_batch(seed, stream, batch_index, count, crop=96, field_size=256, per_field=4, fwhm_range=DEBLUR_FWHM):
    """Deblur training batch `batch_index`: count windows, per_field from each
    field, normalised on the whole field before cropping; (input, truth) in
    the network's domain as (count, 1, crop, crop) float32."""
    fields = -(-count // per_field)
    xs, ys = [], []
    for f in range(fields):
        rng = rng_for(seed, stream, batch_index * fields + f)
        sc = deblur_field(rng, field_size, None, fwhm_range)
        m, s = robust(sc["input"].astype(np.float32))
        x, y = to_network(sc["input"], m, s), to_network(sc["truth"], m, s)
        for _ in range(per_field):
            y0, x0 = rng.integers(0, field_size - crop + 1, 2)
            xs.append(x[y0:y0 + crop, x0:x0 + crop].astype(np.float32))
            ys.append(y[y0:y0 + crop, x0:x0 + crop].astype(np.float32))
    return np.stack(xs[:count])[:, None], np.stack(ys[:count])[:, None]
