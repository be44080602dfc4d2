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


def recipe(faint_extra=FAINT_EXTRA):
    """The data recipe's description, as training records name it."""
    lo, hi = faint_extra
    return ("deep-sky fields: sky 20/80/320/1280 e-/px, gradient, nebula 0.05-0.8 sky (3 scales, "
            f"dust-lane edges), stars power-law 0.5-3000 sigma peak plus {lo:g}-{hi:g}/px more at 2-12 sigma, "
            "FWHM 1.5-4 px; noise white + "
            "registration-correlated (4 bilinear sub-pixel shifts) + Bayer-correlated (bilinear "
            "demosaic), mixed at random weights; hot pixels 1e-4..1e-3; asinh stretch fitted on "
            "the noisy 256x256 field; normalised by its median and MAD noise, then cut into 4 training "
            "windows")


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


def field_parts(rng, size, sky, faint_extra=None):
    """(clean, noisy, star plane, star list) in e-/px; the star list's rows
    are (x, y, peak e-, FWHM px), the star plane is the stars' share of clean.
    faint_extra (a density range) adds the training fields' extra faint stars
    (see _stars)."""
    sigma_sky = np.sqrt(sky)
    yy, xx = np.mgrid[0:size, 0:size] / size
    gradient = sky * rng.uniform(-0.05, 0.05) * (xx - 0.5) + sky * rng.uniform(-0.05, 0.05) * (yy - 0.5)
    nebula = _nebula(rng, size) * sky * rng.uniform(0.05, 0.8)
    stars, table = _stars(rng, size, sky, sigma_sky, faint_extra)
    clean = sky + gradient + nebula + stars
    w = rng.dirichlet((1.0, 1.0, 1.0))
    unit = w[0] * rng.standard_normal((size, size)) + w[1] * _registration_noise(rng, size) + \
        w[2] * _bayer_noise(rng, size)
    unit /= unit.std()
    noisy = clean + unit * np.sqrt(np.maximum(clean, 1.0))
    hot = rng.random((size, size)) < rng.uniform(1e-4, 1e-3)
    noisy[hot] += rng.uniform(10, 100, hot.sum()) * sigma_sky
    return clean, noisy, stars, table


def field(rng, size, sky, faint_extra=None):
    """(clean, noisy) in e-/px."""
    return field_parts(rng, size, sky, faint_extra)[:2]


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
    st = stretch_fit(noisy)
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


def crops(seed, stream, index, field_size, crop, count, sky=None, faint_extra=FAINT_EXTRA):
    """`count` crop x crop windows of one field: stretched and normalised on
    the whole field before cropping, as the program measures the whole plane
    before it cuts tiles."""
    rng = rng_for(seed, stream, index)
    if sky is None:
        sky = SKY_LEVELS[rng.integers(len(SKY_LEVELS))]
    clean, noisy = field(rng, field_size, sky, faint_extra)
    st = stretch_fit(noisy)
    sn, sc = st(noisy), st(clean)
    m, s = robust(sn)
    x, y = (sn - m) / s, (sc - m) / s
    out = []
    for _ in range(count):
        y0, x0 = rng.integers(0, field_size - crop + 1, 2)
        out.append((x[y0:y0 + crop, x0:x0 + crop].astype(np.float32), y[y0:y0 + crop, x0:x0 + crop].astype(np.float32)))
    return out


def batch(seed, stream, batch_index, count, crop=96, field_size=256, per_field=4, faint_extra=FAINT_EXTRA):
    """Training batch `batch_index`: count windows, per_field from each field;
    (noisy, truth) as (count, 1, crop, crop) float32."""
    fields = -(-count // per_field)
    pairs = []
    for f in range(fields):
        pairs += crops(seed, stream, batch_index * fields + f, field_size, crop, per_field,
                       faint_extra=faint_extra)
    pairs = pairs[:count]
    return np.stack([p[0] for p in pairs])[:, None], np.stack([p[1] for p in pairs])[:, None]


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
ASINH_SCALE = 3.0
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


def to_network(plane, m, s):
    """What restore_tiled_asinh feeds the network: asinh(((v - m) / s) / 3)."""
    return np.arcsinh((plane.astype(np.float64) - m) / s / ASINH_SCALE)


def from_network(out, m, s):
    """The network's output back to the plane's units: m + s * 3 sinh(out)."""
    return m + s * ASINH_SCALE * np.sinh(out.astype(np.float64))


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
