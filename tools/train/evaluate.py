"""Held-out PSNR of a trained model against the bars of its slot.

Scenes come from datagen.py on a stream the trainer never draws from, at each
sky level. PSNR is taken in the stretched domain (the stage's output, peak
1): the model's restoration, the noisy plane, and the best fixed Gaussian
blur of the noisy plane (the sigma that scores best at that level over all
scenes). Bars: MODEL_UNET +10 dB over noisy and +4 dB over the blur at every
level; MODEL_DENOISE +7 dB and +1 dB.

  python3 tools/train/evaluate.py MODEL_FILE [--scenes 16] [--size 256]
  python3 tools/train/evaluate.py RUN/latest.pt --kind denoise   (a checkpoint)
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

HELD_OUT_STREAM = 7
BLUR_SIGMAS = (0.5, 0.7, 1.0, 1.4, 2.0, 2.8)
BARS = {"unet": (10.0, 4.0), "denoise": (7.0, 1.0)}


def psnr(a, b):
    mse = float(np.mean((a.astype(np.float64) - b) ** 2))
    return 10 * np.log10(1.0 / max(mse, 1e-20))


def restore(model, kind, x):
    with torch.no_grad():
        xt = torch.from_numpy(x)[None, None]
        out = model(xt)[0, 0].numpy()
    return x - out if kind == "denoise" else out


def evaluate(model, kind, scenes=16, size=256, seed=9001):
    model.eval()
    bar_noisy, bar_blur = BARS[kind]
    levels = {}
    for sky in datagen.SKY_LEVELS:
        noisy_p, model_p, blur_p = [], [], {s: [] for s in BLUR_SIGMAS}
        for i in range(scenes):
            x, y, (m, s), _ = datagen.sample(seed, HELD_OUT_STREAM, int(sky) * 1000 + i, size, sky)
            # Back to the stretched domain, where PSNR is measured.
            clean, noisy = y * s + m, x * s + m
            noisy_p.append(psnr(noisy, clean))
            model_p.append(psnr(restore(model, kind, x) * s + m, clean))
            for sg in BLUR_SIGMAS:
                blur_p[sg].append(psnr(ndimage.gaussian_filter(noisy, sg, mode="nearest"), clean))
        best = max(BLUR_SIGMAS, key=lambda sg: np.mean(blur_p[sg]))
        r = {"psnr_noisy": float(np.mean(noisy_p)), "psnr_blur": float(np.mean(blur_p[best])), "blur_sigma": best,
             "psnr_model": float(np.mean(model_p))}
        r["gain_over_noisy"] = r["psnr_model"] - r["psnr_noisy"]
        r["gain_over_blur"] = r["psnr_model"] - r["psnr_blur"]
        r["passes"] = bool(r["gain_over_noisy"] >= bar_noisy and r["gain_over_blur"] >= bar_blur)
        levels[f"{int(sky)}"] = {k: (round(v, 3) if isinstance(v, float) else v) for k, v in r.items()}
    return {"scenes_per_level": scenes, "size": size, "seed": seed, "levels": levels,
            "bars_db": {"over_noisy": bar_noisy, "over_blur": bar_blur},
            "passes": all(v["passes"] for v in levels.values())}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--scenes", type=int, default=16)
    ap.add_argument("--size", type=int, default=256)
    ap.add_argument("--kind", choices=sorted(BARS), help="for a checkpoint (.pt): which model it trains")
    a = ap.parse_args(argv)
    if a.model.endswith(".pt"):
        if not a.kind:
            ap.error("a checkpoint needs --kind")
        model = nlmodel.make_model("MODEL_DENOISE" if a.kind == "denoise" else "MODEL_UNET")
        model.load_state_dict(torch.load(a.model, weights_only=False)["model"])
    else:
        with open(a.model, "rb") as f:
            model = nlmodel.from_bytes(f.read())
    kind = "denoise" if isinstance(model, nlmodel.Chain) else "unet"
    print(json.dumps(evaluate(model, kind, a.scenes, a.size), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
