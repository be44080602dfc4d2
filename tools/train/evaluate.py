"""Held-out scores of a trained model against the bars of its slot.

Scenes come from datagen.py on a stream the trainer never draws from, at each
sky level. Everything is measured in the stretched domain (the stage's
output, peak 1), on the model's restoration, the noisy plane, and the best
fixed Gaussian blur of the noisy plane (the sigma that scores best in PSNR at
that level over all scenes):

- PSNR against the clean plane;
- faint-star contrast: over the known faint stars of every scene at that
  level (isolated, 3-10 sigma of sky noise at the peak, away from the
  border), the summed peak contrast above the local sky (3x3 core mean minus
  the median of a ring 2-3 FWHM out) in the plane, divided by the same sum in
  the clean plane; 1 keeps every star as it is;
- sky bias: on star-free pixels (the stars' light below 0.05 sigma), the mean
  of (plane - clean) in units of the noisy plane's noise there, averaged over
  the scenes; the worst scene's value beside it.

Bars at every level: MODEL_UNET +10 dB over noisy, +4 dB over the blur,
contrast >= 0.95, |sky bias| <= 0.1 sigma; MODEL_DENOISE +7 dB, +1 dB,
contrast >= 0.85 (its sky bias is reported, not barred).

The single-frame U-Net (--kind single_frame) is scored on single-frame
scenes (datagen.single_scene: 1-3 frames at 5, 15 and 60 e-/px of sky per
frame, the input's PSF wider than the truth's) against the deep, sharper
truth. Its restoration is 3 sinh of its output in the stretched domain; it is
compared with the noisy plane and with the general U-Net run the plain way
(normalised linear input, as the plain finish runs it before its holds): at
every level it must gain 2 dB over that plain restoration. The faint-star
contrast and the sky bias are reported, not barred. The general U-Net is
data/models/unet.nlun unless --plain names another file.


MODEL_PHONE_PLANET (kind phone_planet, any 3-in 3-out U-Net file): held-out
phone stacks of phone_datagen.py on their own stream, at the camera's scale
and in units of each stack's bright level, run as the stage runs the network
(padded input, crop, values below 0 set to 0, the border ring's median lift
removed per plane): PSNR (peak 1 = the level) against the truth of the plain
stack and of the model, per scene and their gain; bar: a mean gain of
+2 dB. The program's own acceptance (the answer check, at least 90 % of the
scenes applied) is the C++ benchmark BM_PhonePlanetAcceptance.

  python3 tools/train/evaluate.py MODEL_FILE [--scenes 16] [--size 256]
  python3 tools/train/evaluate.py RUN/latest.pt --kind denoise   (a checkpoint)
  python3 tools/train/evaluate.py single_frame.nlun --kind single_frame
  python3 tools/train/evaluate.py phone_planet.nlun [--scenes 24] [--size 80]
  python3 tools/train/evaluate.py deblur.nlun --kind deblur     (deblur_small alike)

The deblur kinds have their own held-out fields and measures, described
with evaluate_deblur below.
"""
import argparse
import json
import os
import sys

import numpy as np
import torch
from scipy import ndimage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datagen  # noqa: E402
import nlmodel  # noqa: E402
import phone_datagen  # noqa: E402

HELD_OUT_STREAM = 7
SINGLE_HELD_OUT_STREAM = 17
SINGLE_BAR_OVER_PLAIN = 2.0
DEFAULT_PLAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "models", "unet.nlun")
BLUR_SIGMAS = (0.5, 0.7, 1.0, 1.4, 2.0, 2.8)
BARS = {"unet": (10.0, 4.0), "denoise": (7.0, 1.0)}
CONTRAST_BARS = {"unet": 0.95, "denoise": 0.85}
SKY_BIAS_BARS = {"unet": 0.1, "denoise": None}
FAINT_PEAK_SIGMAS = (3.0, 10.0)  # a known faint star's peak, in sky noise
STAR_FREE_SIGMAS = 0.05  # star-free: the stars' light below this share of sky noise


def psnr(a, b):
    mse = float(np.mean((a.astype(np.float64) - b) ** 2))
    return 10 * np.log10(1.0 / max(mse, 1e-20))


def faint_stars(table, star_plane, sigma_e, size):
    """The known faint stars of a scene: rows of the star list whose peak is
    3-10 sigma of sky noise as drawn, that lie at least a ring's reach inside the
    border, and whose neighbours add under 10 % of their peak to their core
    and under 20 % anywhere on their ring."""
    keep = []
    for x, y, peak, fwhm in table:
        # The drawn peak is below the list's peak (the sub-pixel splat spreads
        # it), and that is what the picture shows: select on the drawn one.
        if peak > 2 * FAINT_PEAK_SIGMAS[1] * sigma_e:
            continue
        reach = int(np.ceil(3 * fwhm)) + 2
        cx, cy = int(round(x)), int(round(y))
        if cx < reach or cy < reach or cx >= size - reach or cy >= size - reach:
            continue
        own = _one_star(size, x, y, peak, fwhm)
        drawn = own.max()
        if not FAINT_PEAK_SIGMAS[0] * sigma_e <= drawn <= FAINT_PEAK_SIGMAS[1] * sigma_e:
            continue
        others = star_plane - own
        core, ring = _core_and_ring(cx, cy, fwhm, size)
        if others[core].max() > 0.1 * drawn or others[ring].max() > 0.2 * drawn:
            continue
        keep.append((cx, cy, fwhm))
    return keep


def _one_star(size, x, y, peak, fwhm):
    # The star as datagen draws it: bilinear splat, then the Gaussian profile.
    s = fwhm / 2.3548
    img = np.zeros((size, size))
    x0, y0 = int(np.floor(x)), int(np.floor(y))
    fx, fy = x - x0, y - y0
    x1, y1 = min(x0 + 1, size - 1), min(y0 + 1, size - 1)
    flux = peak * 2 * np.pi * s * s
    img[y0, x0] += flux * (1 - fx) * (1 - fy)
    img[y0, x1] += flux * fx * (1 - fy)
    img[y1, x0] += flux * (1 - fx) * fy
    img[y1, x1] += flux * fx * fy
    return ndimage.gaussian_filter(img, s, mode="constant")


def _core_and_ring(cx, cy, fwhm, size):
    yy, xx = np.mgrid[0:size, 0:size]
    r = np.hypot(xx - cx, yy - cy)
    core = (np.abs(xx - cx) <= 1) & (np.abs(yy - cy) <= 1)
    ring = (r >= 2 * fwhm) & (r <= 3 * fwhm + 1)
    return core, ring


def star_contrasts(plane, stars):
    """Per star: its 3x3 core mean minus the median of its ring, in `plane`."""
    size = plane.shape[0]
    out = []
    for cx, cy, fwhm in stars:
        core, ring = _core_and_ring(cx, cy, fwhm, size)
        out.append(float(plane[core].mean() - np.median(plane[ring])))
    return np.array(out)


def sky_bias(plane, clean, noisy, star_plane, sigma_e):
    """Mean of (plane - clean) on star-free pixels, in units of the noisy
    plane's robust noise on those pixels (NaN without star-free pixels)."""
    free = star_plane < STAR_FREE_SIGMAS * sigma_e
    if not free.any():
        return float("nan")
    resid = (noisy - clean)[free]
    sigma = 1.4826 * np.median(np.abs(resid - np.median(resid)))
    return float(np.mean((plane - clean)[free].astype(np.float64)) / max(sigma, 1e-12))


def restore(model, kind, x):
    with torch.no_grad():
        xt = torch.from_numpy(x)[None, None]
        out = model(xt)[0, 0].numpy()
    return x - out if kind == "denoise" else out


def run_unet(model, x):
    """The U-Net's output for one plane (whole-plane evaluation, as one tile)."""
    with torch.no_grad():
        return model(torch.from_numpy(np.ascontiguousarray(x, dtype=np.float32))[None, None])[0, 0].numpy()


def load_plain(path=None):
    """The general U-Net the plain finish runs, or None when there is none."""
    path = path or DEFAULT_PLAIN
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return nlmodel.from_bytes(f.read())


def evaluate_single_frame(model, scenes=16, size=256, seed=9001, plain=None):
    """Held-out scores of a single-frame U-Net (see the module's notes);
    `plain` is the general U-Net (None: the packed one)."""
    model.eval()
    plain = plain if plain is not None else load_plain()
    if plain is None:
        raise ValueError("the single-frame scores need the general U-Net (data/models/unet.nlun or --plain)")
    plain.eval()
    levels = {}
    for sky in datagen.SINGLE_SKY_LEVELS:
        noisy_p, model_p, plain_p = [], [], []
        truth_c, noisy_c, model_c, plain_c = [], [], [], []
        model_bias, plain_bias = [], []
        for i in range(scenes):
            sc = datagen.single_scene(seed, SINGLE_HELD_OUT_STREAM, int(sky) * 1000 + i, size, sky)
            clean, noisy = sc["clean"], sc["noisy"]
            m, s = sc["m"], sc["s"]
            restored = datagen.from_network(run_unet(model, sc["x"]).astype(np.float64), m, s)
            plained = run_unet(plain, sc["x_linear"]).astype(np.float64) * s + m
            stars = faint_stars(sc["table"], sc["stars"], sc["sigma_e"], size)
            noisy_p.append(psnr(noisy, clean))
            model_p.append(psnr(restored, clean))
            plain_p.append(psnr(plained, clean))
            truth_c.append(star_contrasts(clean, stars))
            noisy_c.append(star_contrasts(noisy, stars))
            model_c.append(star_contrasts(restored, stars))
            plain_c.append(star_contrasts(plained, stars))
            model_bias.append(sky_bias(restored, clean, noisy, sc["stars"], sc["sigma_e"]))
            plain_bias.append(sky_bias(plained, clean, noisy, sc["stars"], sc["sigma_e"]))
        truth = float(np.concatenate(truth_c).sum())

        def kept(c):
            return float(np.concatenate(c).sum()) / truth if truth > 0 else float("nan")

        r = {"psnr_noisy": float(np.mean(noisy_p)), "psnr_plain": float(np.mean(plain_p)),
             "psnr_model": float(np.mean(model_p))}
        r["gain_over_noisy"] = r["psnr_model"] - r["psnr_noisy"]
        r["gain_over_plain"] = r["psnr_model"] - r["psnr_plain"]
        r["worst_gain_over_plain"] = float(min(a - b for a, b in zip(model_p, plain_p)))
        r["faint_stars"] = int(sum(len(c) for c in truth_c))
        r["contrast_model"] = kept(model_c)
        r["contrast_plain"] = kept(plain_c)
        r["contrast_noisy"] = kept(noisy_c)
        r["sky_bias_sigma"] = float(np.nanmean(model_bias))
        r["sky_bias_sigma_plain"] = float(np.nanmean(plain_bias))
        r["passes"] = bool(r["gain_over_plain"] >= SINGLE_BAR_OVER_PLAIN)
        levels[f"{int(sky)}"] = {k: (round(v, 3) if isinstance(v, float) else v) for k, v in r.items()}
    return {"scenes_per_level": scenes, "size": size, "seed": seed, "levels": levels,
            "bars_db": {"over_plain": SINGLE_BAR_OVER_PLAIN},
            "passes": all(v["passes"] for v in levels.values())}


def evaluate(model, kind, scenes=16, size=256, seed=9001, plain=None):
    if kind == "single_frame":
        return evaluate_single_frame(model, scenes, size, seed, plain)
    if kind in DEBLUR_FWHM_RANGES:
        return evaluate_deblur(model, kind, scenes, size, seed)
    model.eval()
    bar_noisy, bar_blur = BARS[kind]
    bar_contrast, bar_bias = CONTRAST_BARS[kind], SKY_BIAS_BARS[kind]
    levels = {}
    for sky in datagen.SKY_LEVELS:
        noisy_p, model_p, blur_p = [], [], {s: [] for s in BLUR_SIGMAS}
        truth_c, noisy_c, model_c, blur_c = [], [], [], {s: [] for s in BLUR_SIGMAS}
        model_bias, noisy_bias = [], []
        for i in range(scenes):
            sc = datagen.scene(seed, HELD_OUT_STREAM, int(sky) * 1000 + i, size, sky)
            clean, noisy = sc["clean"], sc["noisy"]
            restored = restore(model, kind, sc["x"]) * sc["s"] + sc["m"]
            stars = faint_stars(sc["table"], sc["stars"], sc["sigma_e"], size)
            noisy_p.append(psnr(noisy, clean))
            model_p.append(psnr(restored, clean))
            truth_c.append(star_contrasts(clean, stars))
            noisy_c.append(star_contrasts(noisy, stars))
            model_c.append(star_contrasts(restored, stars))
            model_bias.append(sky_bias(restored, clean, noisy, sc["stars"], sc["sigma_e"]))
            noisy_bias.append(sky_bias(noisy, clean, noisy, sc["stars"], sc["sigma_e"]))
            for sg in BLUR_SIGMAS:
                blurred = ndimage.gaussian_filter(noisy, sg, mode="nearest")
                blur_p[sg].append(psnr(blurred, clean))
                blur_c[sg].append(star_contrasts(blurred, stars))
        best = max(BLUR_SIGMAS, key=lambda sg: np.mean(blur_p[sg]))
        truth = float(np.concatenate(truth_c).sum())

        def kept(c):
            return float(np.concatenate(c).sum()) / truth if truth > 0 else float("nan")

        r = {"psnr_noisy": float(np.mean(noisy_p)), "psnr_blur": float(np.mean(blur_p[best])), "blur_sigma": best,
             "psnr_model": float(np.mean(model_p))}
        r["gain_over_noisy"] = r["psnr_model"] - r["psnr_noisy"]
        r["gain_over_blur"] = r["psnr_model"] - r["psnr_blur"]
        r["faint_stars"] = int(sum(len(c) for c in truth_c))
        r["contrast_model"] = kept(model_c)
        r["contrast_noisy"] = kept(noisy_c)
        r["contrast_blur"] = kept(blur_c[best])
        finite_bias = [b for b in model_bias if np.isfinite(b)]
        r["sky_bias_sigma"] = float(np.mean(finite_bias)) if finite_bias else float("nan")
        r["sky_bias_sigma_worst"] = float(max(finite_bias, key=abs)) if finite_bias else float("nan")
        r["sky_bias_sigma_noisy"] = float(np.nanmean(noisy_bias))
        ok = r["gain_over_noisy"] >= bar_noisy and r["gain_over_blur"] >= bar_blur
        ok = ok and r["faint_stars"] > 0 and r["contrast_model"] >= bar_contrast
        if bar_bias is not None:
            ok = ok and abs(r["sky_bias_sigma"]) <= bar_bias
        r["passes"] = bool(ok)
        levels[f"{int(sky)}"] = {k: (round(v, 3) if isinstance(v, float) else v) for k, v in r.items()}
    return {"scenes_per_level": scenes, "size": size, "seed": seed, "levels": levels,
            "bars_db": {"over_noisy": bar_noisy, "over_blur": bar_blur},
            "bars": {"faint_star_contrast": bar_contrast, "sky_bias_sigma": bar_bias},
            "passes": all(v["passes"] for v in levels.values())}


PHONE_BAR_DB = 2.0


def ring_lift_removed(answer, camera):
    """The stage's sky-lift removal: per plane, the median (position n // 2)
    of answer - camera over the border ring, subtracted when above 0 (values
    kept at 0 or more)."""
    _, h, w = camera.shape
    m = max(2, min(w, h) // 10)
    ring = np.ones((h, w), bool)
    ring[m:h - m, m:w - m] = False
    out = answer.copy()
    for k in range(3):
        d = (answer[k] - camera[k])[ring]
        lift = np.partition(d, len(d) // 2)[len(d) // 2]
        if lift > 0:
            out[k] = np.maximum(out[k] - lift, 0)
    return out


def phone_restore(model, x):
    """The stage's answer in level units for the padded input x (3, H, W)."""
    p = phone_datagen.PAD
    with torch.no_grad():
        out = model(torch.from_numpy(np.ascontiguousarray(x, dtype=np.float32))[None])[0].numpy()
    return np.maximum(out[:, p:-p, p:-p], 0.0)


def evaluate_phone(model, scenes=24, size=80, seed=9001):
    model.eval()
    rows = []
    for i in range(scenes):
        s = phone_datagen.make_sample(seed, HELD_OUT_STREAM, i, size)
        level = np.float32(s["level"])
        camera, truth = s["stack"] / level, s["truth"] / level
        answer = ring_lift_removed(phone_restore(model, s["x"])[:, :camera.shape[1], :camera.shape[2]], camera)
        r = {"kind": s["info"]["kind"], "radius_px": round(s["info"]["radius"], 1), "frames": s["info"]["frames"],
             "quality": s["info"]["quality"], "psnr_stack": psnr(camera, truth), "psnr_model": psnr(answer, truth)}
        r["gain_db"] = r["psnr_model"] - r["psnr_stack"]
        rows.append({k: (round(v, 3) if isinstance(v, float) else v) for k, v in r.items()})
    gains = np.array([r["gain_db"] for r in rows])
    kinds = sorted({r["kind"] for r in rows})
    return {"scenes": scenes, "size": size, "seed": seed, "bar_db": PHONE_BAR_DB,
            "psnr_stack": round(float(np.mean([r["psnr_stack"] for r in rows])), 3),
            "psnr_model": round(float(np.mean([r["psnr_model"] for r in rows])), 3),
            "gain_db": round(float(gains.mean()), 3), "worst_gain_db": round(float(gains.min()), 3),
            "share_gaining": round(float(np.mean(gains > 0)), 3),
            "gain_db_by_kind": {k: round(float(np.mean([r["gain_db"] for r in rows if r["kind"] == k])), 3)
                                for k in kinds},
            "per_scene": rows, "passes": bool(gains.mean() >= PHONE_BAR_DB)}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--scenes", type=int, default=None, help="per level (default 16; phone: 24 in all)")
    ap.add_argument("--size", type=int, default=None, help="scene side (default 256; phone: 80)")
    ap.add_argument("--stretch", choices=("asinh", "program"), default="asinh",
                    help="the display stretch of the deep-sky scenes (as the model was trained)")
    ap.add_argument("--kind", choices=sorted(BARS) + ["single_frame", "deblur", "deblur_small", "phone_planet"],
                    help="which model it is: needed for a checkpoint (.pt) and for a single-frame or deblur model file")
    ap.add_argument("--plain", help="single_frame: the general U-Net to compare with (default: the packed one)")
    a = ap.parse_args(argv)
    datagen.STRETCH = a.stretch
    slots = {"denoise": "MODEL_DENOISE", "unet": "MODEL_UNET", "single_frame": "MODEL_SINGLE_FRAME",
             "deblur": "MODEL_DEBLUR", "deblur_small": "MODEL_DEBLUR_SMALL", "phone_planet": "MODEL_PHONE_PLANET"}
    if a.model.endswith(".pt"):
        if not a.kind:
            ap.error("a checkpoint needs --kind")
        model = nlmodel.make_model(slots[a.kind])
        model.load_state_dict(torch.load(a.model, weights_only=False)["model"])
    else:
        with open(a.model, "rb") as f:
            model = nlmodel.from_bytes(f.read())
    if isinstance(model, nlmodel.UNet) and model.convs[0].weight.shape[1] == 3:
        scenes = a.scenes if a.scenes is not None else 24
        size = a.size if a.size is not None else 80
        print(json.dumps(evaluate_phone(model, scenes, size), indent=1))
        return 0
    kind = a.kind or ("denoise" if isinstance(model, nlmodel.Chain) else "unet")
    plain = load_plain(a.plain) if kind == "single_frame" else None
    if kind == "single_frame" and plain is None:
        ap.error("the single-frame scores need the general U-Net: data/models/unet.nlun or --plain FILE")
    print(json.dumps(evaluate(model, kind, a.scenes or 16, a.size or 256, plain=plain), indent=1))
    return 0



# ---- MODEL_DEBLUR / MODEL_DEBLUR_SMALL ---------------------------------------
#
# Held-out deblur fields (datagen.deblur_scene on their own stream) at sky
# 300, 1200 and 5000 e-/px, FWHM 1.5-6 px (deblur_small: 1.5-3 px). The model
# runs as restore_tiled_asinh runs it (normalised by the input's robust level
# and noise, asinh(v / 3) in, 3 sinh out); the raw result is scored, without
# the stage's guards. In master units (white 1.0), on the truth, the input and
# the result alike:
#
# - measured stars: isolated (no other star adds 10 % of its peak within
#   4 FWHM + 4 px), inside the border, input peak at least 20 sky sigmas;
#   unsaturated ones (the truth's core below 0.9 of white) get FWHM and flux;
# - FWHM: a fitted width: the Moffat of the field's beta, centred on the
#   star's known position and sampled at the pixel centres as the generator
#   draws it, fitted in amplitude and width (least squares) to the plane
#   minus the known background within 3 FWHM + 2 px; exact on the truth and
#   on the noise-free input. fwhm_ratio is the mean over stars of result /
#   input (bar <= 0.85; the truth's is 0.7);
# - flux: the sum of (plane - background) within 3 FWHM + 1 px; flux_ratio
#   is the summed result over the summed input (bar 0.95-1.05);
# - ring: around every measured star, saturated ones too, the mean of
#   (plane - background) over 1-px annuli from FWHM to 4 FWHM + 3 px, in
#   sky sigmas; its deepest dip below 0 (bar: the worst star at most 3);
# - sky PSNR (peak 1) against the truth on star-free pixels (either star
#   plane below 0.05 sky sigma): the result's minus the input's (bar >= -0.5 dB);
# - PSNR against the truth over the whole field, result and input; the
#   result must be the closer (the program's own acceptance also requires it
#   to be closer than the Richardson-Lucy deconvolution, which declines and
#   returns the input on many fields).

DEBLUR_STREAM = 17
DEBLUR_LEVELS = (300.0, 1200.0, 5000.0)
DEBLUR_FWHM_RANGES = {"deblur": (1.5, 6.0), "deblur_small": (1.5, 3.0)}
DEBLUR_BARS = {"fwhm_ratio_max": 0.85, "flux_ratio_min": 0.95, "flux_ratio_max": 1.05, "ring_sigma_max": 3.0,
               "sky_psnr_change_min_db": -0.5}
MEASURE_PEAK_SIGMAS = 20.0
UNSATURATED_LEVEL = 0.9
NEIGHBOUR_SHARE = 0.1


def _window(x, y, reach):
    cx, cy = int(round(x)), int(round(y))
    ys, xs = np.mgrid[cy - reach:cy + reach + 1, cx - reach:cx + reach + 1]
    r2 = (xs - x) ** 2 + (ys - y) ** 2
    inside = r2 <= reach * reach
    return ys[inside], xs[inside], r2[inside]


def fit_fwhm(plane, background, x, y, beta, reach, lo=0.3, hi=20.0):
    """The FWHM of the point-sampled Moffat (given beta, centre (x, y)) whose
    least-squares fit to plane - background within `reach` px is best: a
    41-step log grid over lo..hi, then 40 golden-section steps around the
    best. NaN when no width fits a positive star."""
    ys, xs, r2 = _window(x, y, reach)
    v = (plane[ys, xs] - background[ys, xs]).astype(np.float64)

    def cost(log_f):
        a2 = datagen.moffat_alpha(np.exp(log_f), beta) ** 2
        p = (1.0 + r2 / a2) ** (-beta)
        vp = float((v * p).sum())
        return -(vp * abs(vp)) / float((p * p).sum())

    grid = np.linspace(np.log(lo), np.log(hi), 41)
    costs = [cost(g) for g in grid]
    k = int(np.argmin(costs))
    if costs[k] >= 0:
        return float("nan")
    a, b = grid[max(k - 1, 0)], grid[min(k + 1, len(grid) - 1)]
    g = (np.sqrt(5.0) - 1.0) / 2.0
    c, d = b - g * (b - a), a + g * (b - a)
    fc, fd = cost(c), cost(d)
    for _ in range(40):
        if fc < fd:
            b, d, fd = d, c, fc
            c = b - g * (b - a)
            fc = cost(c)
        else:
            a, c, fc = c, d, fd
            d = a + g * (b - a)
            fd = cost(d)
    return float(np.exp((a + b) / 2.0))


def aperture_flux(plane, background, x, y, radius):
    ys, xs, _ = _window(x, y, radius)
    return float((plane[ys, xs].astype(np.float64) - background[ys, xs]).sum())


def ring_depth(plane, background, x, y, fwhm, sigma):
    """The deepest mean of (plane - background) over the 1-px annuli
    [k, k + 1) px, k from FWHM to 4 FWHM + 3, below 0, in units of sigma
    (0 when none dips)."""
    first, last = max(1, int(fwhm)), int(4 * fwhm) + 3
    ys, xs, r2 = _window(x, y, last + 1)
    r = np.sqrt(r2)
    d = plane[ys, xs].astype(np.float64) - background[ys, xs]
    deepest = 0.0
    for k in range(first, last + 1):
        sel = (r >= k) & (r < k + 1)
        if sel.any():
            deepest = min(deepest, float(d[sel].mean()))
    return -deepest / sigma


def deblur_stars(sc):
    """The measured stars of a deblur scene: rows (x, y, unsaturated)."""
    size = sc["input"].shape[0]
    fwhm, beta, white = sc["fwhm"], sc["beta"], sc["white"]
    reach = int(np.ceil(4 * fwhm)) + 4
    sigma_e = sc["sigma"] * white
    out = []
    for x, y, flux, peak, stamp in sc["table"]:
        if peak < MEASURE_PEAK_SIGMAS * sigma_e:
            continue
        if x < reach + 1 or y < reach + 1 or x > size - 2 - reach or y > size - 2 - reach:
            continue
        own = datagen.render_moffat(size, [x], [y], [flux], fwhm, beta, [stamp]) / white
        ys, xs, _ = _window(x, y, reach)
        others = sc["stars_in"][ys, xs] - own[ys, xs]
        if others.max() > NEIGHBOUR_SHARE * own.max():
            continue
        # Unsaturated: the truth's core (peak / 0.7^2 on the background) stays
        # below UNSATURATED_LEVEL, so neither plane clips it.
        core = peak / datagen.SHARPEN ** 2 / white + sc["background"][int(round(y)), int(round(x))]
        out.append((x, y, core <= UNSATURATED_LEVEL))
    return out


def restore_deblur(model, sc):
    with torch.no_grad():
        out = model(torch.from_numpy(sc["x"])[None, None])[0, 0].numpy()
    return datagen.from_network(out, sc["m"], sc["s"])


def score_deblur_scene(sc, result):
    """Per-scene figures of `result` (master units) against the scene."""
    bg, fwhm, beta, sigma = sc["background"], sc["fwhm"], sc["beta"], sc["sigma"]
    planes = {"truth": sc["truth"], "input": sc["input"], "result": result}
    fit_reach, flux_radius = int(np.ceil(3 * fwhm)) + 2, int(np.ceil(3 * fwhm)) + 1
    rows = {"fwhm": {k: [] for k in planes}, "flux": {k: [] for k in planes}, "ring": {k: [] for k in planes}}
    for x, y, unsaturated in deblur_stars(sc):
        for k, p in planes.items():
            rows["ring"][k].append(ring_depth(p, bg, x, y, fwhm, sigma))
        if not unsaturated:
            continue
        for k, p in planes.items():
            rows["fwhm"][k].append(fit_fwhm(p, bg, x, y, beta, fit_reach, hi=4 * fwhm))
            rows["flux"][k].append(aperture_flux(p, bg, x, y, flux_radius))
    free = (sc["stars_in"] < 0.05 * sigma) & (sc["stars_truth"] < 0.05 * sigma)
    return {
        "rows": rows,
        "sky_psnr_result": psnr(result[free], sc["truth"][free]) if free.any() else float("nan"),
        "sky_psnr_input": psnr(sc["input"][free], sc["truth"][free]) if free.any() else float("nan"),
        "psnr_result": psnr(result, sc["truth"]),
        "psnr_input": psnr(sc["input"], sc["truth"]),
    }


def summarise_deblur(scores):
    """Figures and the pass flag over the scenes of one level."""
    def cat(kind, plane):
        return np.array([v for s in scores for v in s["rows"][kind][plane]], np.float64)

    f_in, f_out, f_truth = cat("fwhm", "input"), cat("fwhm", "result"), cat("fwhm", "truth")
    ok = np.isfinite(f_in) & np.isfinite(f_out) & np.isfinite(f_truth) & (f_in > 0)
    flux_in, flux_out, flux_truth = cat("flux", "input"), cat("flux", "result"), cat("flux", "truth")
    ring_out, ring_in = cat("ring", "result"), cat("ring", "input")
    r = {
        "stars_measured": int(ok.sum()),
        "stars_ring": int(len(ring_out)),
        "fwhm_ratio": float(np.mean(f_out[ok] / f_in[ok])) if ok.any() else float("nan"),
        "fwhm_ratio_truth": float(np.mean(f_truth[ok] / f_in[ok])) if ok.any() else float("nan"),
        "flux_ratio": float(flux_out.sum() / flux_in.sum()) if len(flux_in) else float("nan"),
        "flux_ratio_median": float(np.median(flux_out / flux_in)) if len(flux_in) else float("nan"),
        "flux_ratio_truth": float(flux_truth.sum() / flux_in.sum()) if len(flux_in) else float("nan"),
        "ring_sigma_worst": float(ring_out.max()) if len(ring_out) else 0.0,
        "ring_sigma_mean": float(ring_out.mean()) if len(ring_out) else 0.0,
        "ring_sigma_worst_input": float(ring_in.max()) if len(ring_in) else 0.0,
        "sky_psnr_input": float(np.nanmean([s["sky_psnr_input"] for s in scores])),
        "sky_psnr_result": float(np.nanmean([s["sky_psnr_result"] for s in scores])),
        "psnr_input": float(np.mean([s["psnr_input"] for s in scores])),
        "psnr_result": float(np.mean([s["psnr_result"] for s in scores])),
    }
    r["sky_psnr_change"] = r["sky_psnr_result"] - r["sky_psnr_input"]
    r["psnr_gain"] = r["psnr_result"] - r["psnr_input"]
    b = DEBLUR_BARS
    r["passes"] = bool(r["stars_measured"] > 0 and r["fwhm_ratio"] <= b["fwhm_ratio_max"]
                       and b["flux_ratio_min"] <= r["flux_ratio"] <= b["flux_ratio_max"]
                       and r["ring_sigma_worst"] <= b["ring_sigma_max"]
                       and r["sky_psnr_change"] >= b["sky_psnr_change_min_db"] and r["psnr_gain"] > 0)
    return r


def evaluate_deblur(model, kind="deblur", scenes=16, size=256, seed=9001):
    model.eval()
    fwhm_range = DEBLUR_FWHM_RANGES[kind]
    levels = {}
    for sky in DEBLUR_LEVELS:
        scores = []
        for i in range(scenes):
            sc = datagen.deblur_scene(seed, DEBLUR_STREAM, int(sky) * 1000 + i, size, sky, fwhm_range)
            scores.append(score_deblur_scene(sc, restore_deblur(model, sc)))
        r = summarise_deblur(scores)
        levels[f"{int(sky)}"] = {k: (round(v, 4) if isinstance(v, float) else v) for k, v in r.items()}
    return {"kind": kind, "scenes_per_level": scenes, "size": size, "seed": seed, "fwhm_range": list(fwhm_range),
            "levels": levels, "bars": DEBLUR_BARS, "passes": all(v["passes"] for v in levels.values())}


if __name__ == "__main__":
    sys.exit(main())
