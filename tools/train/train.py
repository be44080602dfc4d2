"""Time-budgeted training of MODEL_UNET, MODEL_DENOISE, MODEL_SINGLE_FRAME, MODEL_DEBLUR,
MODEL_DEBLUR_SMALL or MODEL_PHONE_PLANET, on the CPU.

Adam on the L1 loss (with --star-weight A, each pixel's term weighted by
1 + A x clamp((truth - its 15x15 local mean) / 3, 0, 1), so that stars and
other light standing above its surroundings count up to 1 + A times; the
weights are normalised to mean 1 over the batch); the last layer starts at zero (the U-Net then returns
its input, the chain predicts no noise), unless --init FILE starts every
weight from a model file's (a fine-tune; the record keeps the file's
SHA-256). The single-frame U-Net learns in its own domain: input and
target are asinh(v / 3) of the normalised stretched planes (datagen.py),
its L1 loss is taken there, and --star-weight reads the truth back in the
normalised domain (3 sinh) to weight it. The learning rate is --lr
throughout, or with --lr-final it falls from --lr to --lr-final over the
planned --epochs along a half cosine (set from the epoch number, so a resumed
run follows the same curve). Data comes from datagen.py, seeded
by (seed, epoch, step), so an epoch's batches depend only on those numbers.
After every epoch a checkpoint (weights, Adam state, every RNG state, loss
log, wall time) is written to OUT/epoch_NNNN.pt and OUT/latest.pt; --resume
goes on from OUT/latest.pt and gives the same weights as a run that never
stopped. The run ends after --epochs or when the next epoch would pass
--budget (seconds of wall time, counted across resumes); then it writes the
model file, its golden pair and its record (OUT/<stem>.json) with the
held-out scores. Nothing is written into data/models/: copy the three files
there by hand once a model clears its bars.

MODEL_PHONE_PLANET (--model phone_planet) trains on three planes: plain L1
over the three planes inside the stage's 16 px padding (with
--phone-edge-colour W, plus W times the colour the answer adds on the
stack's limb zone, which the answer check refuses), on batches drawn from
a seeded cache of --phone-cache-scenes phone stacks (phone_datagen.py; made
once on worker processes before the first epoch and kept in OUT or
--phone-cache, so a resumed run reads it back), each with one of the eight
flips and quarter turns of the square. Its held-out scores are those of
evaluate.py's phone kind (PSNR gain over the plain stack at camera scale).

  python3 tools/train/train.py --model denoise --out /work/train_runs/denoise1 \
      --epochs 200 --budget 3600 --threads 8
  python3 tools/train/train.py --model single_frame --init data/models/unet.nlun \
      --out /work/train_runs/single1 --epochs 200 --lr 3e-4 --lr-final 1e-5 --threads 8

The deblur slots (--model deblur, deblur_small) train on datagen's deblur
fields (--fwhm sets their FWHM range; deblur_small defaults to 1.5-3 px) in
the domain restore_tiled_asinh gives the network: the L1 loss compares the
U-Net's output with asinh(((truth - m) / s) / 3). --init FILE starts from the
weights of a model file instead of a fresh net with its last layer zeroed
(e.g. deblur_small fine-tuned from deblur.nlun); the record names the file
and its SHA-256 ("init_sha256").
"""
import argparse
import hashlib
import json
import math
import os
import random
import subprocess
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datagen  # noqa: E402
import evaluate  # noqa: E402
import golden  # noqa: E402
import nlmodel  # noqa: E402
import phone_datagen  # noqa: E402

SLOT = {"unet": "MODEL_UNET", "denoise": "MODEL_DENOISE", "single_frame": "MODEL_SINGLE_FRAME",
        "deblur": "MODEL_DEBLUR", "deblur_small": "MODEL_DEBLUR_SMALL", "phone_planet": "MODEL_PHONE_PLANET"}
DEBLUR_KINDS = ("deblur", "deblur_small")
TRAIN_STREAM = 1  # held-out data uses other streams (evaluate.py)


def tools_commit():
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        out = subprocess.run(["git", "-C", here, "rev-parse", "HEAD"], capture_output=True, text=True, check=True)
        dirty = subprocess.run(["git", "-C", here, "status", "--porcelain", "--", "."], capture_output=True,
                               text=True).stdout.strip()
        return out.stdout.strip() + ("+changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def pixel_weights(yt, star_weight):
    """Per-pixel loss weights from the truth (normalised units, noise about
    1): 1 on the sky, up to 1 + star_weight where the truth stands 3 or more
    above its 15x15 local mean."""
    local = torch.nn.functional.avg_pool2d(yt, 15, stride=1, padding=7, count_include_pad=False)
    return 1.0 + star_weight * torch.clamp((yt - local) / 3.0, 0.0, 1.0)


def loss_of(kind, model, x, y, star_weight=0.0):
    xt, yt = torch.from_numpy(x), torch.from_numpy(y)
    # The chain predicts the noise N = input - truth (normalised units).
    out, want = (model(xt), xt - yt) if kind == "denoise" else (model(xt), yt)
    if not star_weight:
        return torch.nn.functional.l1_loss(out, want)
    # The single-frame planes are in the asinh domain; the weights read the
    # truth in the normalised domain, where 3 means three noise levels.
    w = pixel_weights(datagen.ASINH_SCALE * torch.sinh(yt) if kind == "single_frame" else yt, star_weight)
    return (w * (out - want).abs()).mean() / w.mean()


def init_weights(model, path):
    """Copies every weight of the model file at `path` into `model` (which
    must have the file's shape); returns the file's SHA-256 (hex)."""
    with open(path, "rb") as f:
        data = f.read()
    source = nlmodel.from_bytes(data)
    if type(source) is not type(model) or source.shape != model.shape:
        raise SystemExit(f"--init {path}: layers {source.shape} do not match the slot's {model.shape}")
    model.load_state_dict(source.state_dict())
    return hashlib.sha256(data).hexdigest()


def fresh(args):
    torch.manual_seed(args.seed)
    np.random.seed(args.seed % (2**32))
    random.seed(args.seed)
    model = nlmodel.make_model(SLOT[args.model])
    init_sha = None
    if getattr(args, "init", None):
        init_sha = init_weights(model, args.init)
    else:
        with torch.no_grad():
            last = model.last_layer()
            last.weight.zero_()
            last.bias.zero_()
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    state = {"epoch": 0, "loss_log": [], "wall": 0.0, "args": vars(args), "commit": tools_commit()}
    if init_sha:
        state["init_sha256"] = init_sha
    return model, opt, state


def save(path, model, opt, state):
    tmp = path + ".tmp"
    torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "state": state,
                "rng": {"torch": torch.get_rng_state(), "numpy": np.random.get_state(),
                        "python": random.getstate()}}, tmp)
    os.replace(tmp, path)


def load(path, args):
    ck = torch.load(path, weights_only=False)
    model, opt, _ = fresh(argparse.Namespace(**{**vars(args), "init": None}))
    model.load_state_dict(ck["model"])
    opt.load_state_dict(ck["opt"])
    torch.set_rng_state(ck["rng"]["torch"])
    np.random.set_state(ck["rng"]["numpy"])
    random.setstate(ck["rng"]["python"])
    return model, opt, ck["state"]


def learning_rate(args, epoch):
    """The learning rate of epoch `epoch` (counted from 0)."""
    if args.lr_final is None or args.epochs <= 1:
        return args.lr
    t = min(epoch, args.epochs - 1) / (args.epochs - 1)
    return args.lr_final + 0.5 * (args.lr - args.lr_final) * (1.0 + math.cos(math.pi * t))


# ---------------------------------------------------------------- MODEL_PHONE_PLANET
# The phone-planet U-Net: three planes in and out, trained on the seeded
# cache of phone stacks of phone_datagen.py (made once per run folder, or in
# --phone-cache), drawn with the square's eight symmetries.

_PHONE_CACHE = {}


def phone_cache(args):
    key = (args.seed, args.phone_cache_scenes, args.phone_size)
    if key not in _PHONE_CACHE:
        folder = args.phone_cache or args.out
        _PHONE_CACHE.clear()
        _PHONE_CACHE[key] = phone_datagen.cached_stacks(folder, args.seed, TRAIN_STREAM, args.phone_cache_scenes,
                                                        args.phone_size, workers=args.phone_workers,
                                                        log=lambda m: print(m, flush=True))
    return _PHONE_CACHE[key]


def phone_batch(args, index):
    return phone_datagen.cached_batch(phone_cache(args), args.seed, index, args.batch)


def phone_edge_colour(planes):
    """Per pixel |rgb - grey| / grey (grey the three planes' mean, at least
    1e-4), as the answer check measures the colour of the limb."""
    grey = planes.mean(dim=1, keepdim=True)
    dev = ((planes - grey) ** 2).sum(dim=1, keepdim=True).add(1e-12).sqrt()
    return dev / grey.clamp(min=1e-4)


def phone_edge_zone(planes):
    """The answer check's edge zone of the stack: luminance from 0.15 up to
    (not including) 0.6 of its peak."""
    lum = 0.2126 * planes[:, 0:1] + 0.7152 * planes[:, 1:2] + 0.0722 * planes[:, 2:3]
    peak = lum.amax(dim=(2, 3), keepdim=True).clamp(min=1e-6)
    return ((lum >= 0.15 * peak) & (lum < 0.6 * peak)).to(planes.dtype)


def phone_loss(model, x, y, edge_colour=0.0):
    """L1 over the three planes inside the padding (what the stage crops);
    with edge_colour W, plus W times the mean over the stack's edge zone of
    the colour the answer adds there (the answer check refuses an edge that
    gained colour: the codec's half-resolution chroma, not the planet's, is
    what the stack holds at the limb)."""
    p = phone_datagen.PAD
    xt = torch.from_numpy(x)
    out = model(xt)[:, :, p:-p, p:-p]
    loss = torch.nn.functional.l1_loss(out, torch.from_numpy(y)[:, :, p:-p, p:-p])
    if edge_colour:
        inp = xt[:, :, p:-p, p:-p]
        zone = phone_edge_zone(inp)
        added = torch.relu(phone_edge_colour(out.clamp(min=0)) - phone_edge_colour(inp)) * zone
        loss = loss + edge_colour * added.sum() / zone.sum().clamp(min=1.0)
    return loss


def phone_recipe(args):
    return (phone_datagen.recipe(args.phone_size) + f"; training draws from a cache of {args.phone_cache_scenes} "
            "seeded stacks with the eight symmetries of the square")


def phone_scores(args, model):
    return evaluate.evaluate_phone(model, scenes=args.phone_eval_scenes, size=args.phone_size)


def fwhm_range(args):
    """The deblur fields' input FWHM range: --fwhm, else the slot's own."""
    if args.fwhm:
        return tuple(args.fwhm)
    return datagen.DEBLUR_SMALL_FWHM if args.model == "deblur_small" else datagen.DEBLUR_FWHM


# ---------------------------------------------------------------- training

def training_batch(args, index):
    if args.model == "phone_planet":
        return phone_batch(args, index)
    if args.model in DEBLUR_KINDS:
        return datagen.deblur_batch(args.seed, TRAIN_STREAM, index, args.batch, args.crop, args.field,
                                    fwhm_range=fwhm_range(args))
    if args.model == "single_frame":
        return datagen.single_batch(args.seed, TRAIN_STREAM, index, args.batch, args.crop, args.field,
                                    faint_extra=tuple(args.faint_extra))
    return datagen.batch(args.seed, TRAIN_STREAM, index, args.batch, args.crop, args.field,
                         faint_extra=tuple(args.faint_extra), nebula=tuple(args.nebula))


def training_loss(args, model, x, y):
    if args.model == "phone_planet":
        return phone_loss(model, x, y, args.phone_edge_colour)
    return loss_of(args.model, model, x, y, args.star_weight)


def run_epoch(args, model, opt, epoch):
    model.train()
    for group in opt.param_groups:
        group["lr"] = learning_rate(args, epoch)
    total = 0.0
    for step in range(args.steps):
        x, y = training_batch(args, epoch * args.steps + step)
        opt.zero_grad()
        loss = training_loss(args, model, x, y)
        loss.backward()
        opt.step()
        total += float(loss)
    return total / args.steps


def train(args):
    if args.model == "phone_planet":
        phone_cache(args)  # made before torch starts its threads (the cache forks workers)
    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True)
    os.makedirs(args.out, exist_ok=True)
    latest = os.path.join(args.out, "latest.pt")
    if args.resume and os.path.exists(latest):
        model, opt, state = load(latest, args)
        print(f"resumed at epoch {state['epoch']}", flush=True)
    else:
        model, opt, state = fresh(args)
    last_epoch_time = 0.0
    while state["epoch"] < args.epochs:
        if args.budget and state["wall"] + last_epoch_time > args.budget:
            print("wall budget reached", flush=True)
            break
        t0 = time.time()
        loss = run_epoch(args, model, opt, state["epoch"])
        last_epoch_time = time.time() - t0
        state["epoch"] += 1
        state["wall"] += last_epoch_time
        state["loss_log"].append(round(loss, 6))
        save(os.path.join(args.out, f"epoch_{state['epoch']:04d}.pt"), model, opt, state)
        save(latest, model, opt, state)
        print(f"epoch {state['epoch']} loss {loss:.5f} {last_epoch_time:.1f} s", flush=True)
    return model, state


def finish(args, model, state, plain=None):
    """Writes the model file, its golden pair and its record; `plain` is the
    general U-Net the single-frame scores compare with (None: the packed one)."""
    slot = SLOT[args.model]
    file_name = nlmodel.SLOTS[slot][0]
    path = os.path.join(args.out, file_name)
    data = nlmodel.export(model, path, slot)
    golden.write_pair(model, path, args.seed + 64)
    if args.model == "phone_planet":
        scores, data_recipe = phone_scores(args, model), phone_recipe(args)
        shape = {"canvas": args.phone_size, "cache_scenes": args.phone_cache_scenes,
                 "edge_colour_weight": args.phone_edge_colour}
    else:
        scores = evaluate.evaluate(model, args.model, scenes=args.eval_scenes, size=args.eval_size, plain=plain)
        if args.model == "single_frame":
            data_recipe = datagen.single_recipe(tuple(args.faint_extra))
        elif args.model in DEBLUR_KINDS:
            data_recipe = datagen.deblur_recipe(fwhm_range(args))
        else:
            data_recipe = datagen.recipe(tuple(args.faint_extra), args.stretch, tuple(args.nebula))
        shape = {"crop": args.crop, "field": args.field}
        if args.model in ("unet", "denoise"):
            shape["stretch"] = args.stretch
    record = {
        "model": slot, "file": file_name, "seed": args.seed, "tools_train_commit": state["commit"],
        "data_recipe": data_recipe, **shape, "batch": args.batch, "steps_per_epoch": args.steps,
        "learning_rate": args.lr, "learning_rate_final": args.lr_final,
        "star_weight": args.star_weight, "epochs": state["epoch"], "wall_seconds": round(state["wall"], 1),
        "threads": args.threads, "torch_version": torch.__version__, "loss_log": state["loss_log"],
        "held_out": scores, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
    }
    init = state["args"].get("init")
    if init:
        record["init"] = os.path.basename(init)
        record["init_sha256"] = state.get("init_sha256")
    with open(os.path.splitext(path)[0] + ".json", "w") as f:
        json.dump(record, f, indent=1)
    print(json.dumps(scores, indent=1))
    return record


def parser():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", choices=sorted(SLOT), required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--epochs", type=int, default=100)
    ap.add_argument("--steps", type=int, default=50, help="batches per epoch")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--crop", type=int, default=96, help="side of a training sample (multiple of 4)")
    ap.add_argument("--field", type=int, default=256, help="side of the generated field the windows are cut from")
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--star-weight", type=float, default=0.0,
                    help="weight the L1 loss up to 1 + this on light above its local mean (0: plain L1)")
    ap.add_argument("--faint-extra", type=float, nargs=2, default=list(datagen.FAINT_EXTRA), metavar=("LO", "HI"),
                    help="extra faint stars per pixel in training fields, drawn evenly in LO-HI")
    ap.add_argument("--nebula", type=float, nargs=2, default=list(datagen.NEBULA), metavar=("LO", "HI"),
                    help="the deep-sky training fields' nebula peak over the sky level, drawn evenly in LO-HI "
                         "(a bright nebula widens the whole plane's MAD, so the network sees the noise smaller)")
    ap.add_argument("--stretch", choices=("asinh", "program"), default="asinh",
                    help="the display stretch of the deep-sky fields: an asinh fitted on the noise, or the "
                         "program's own fitted stretch (as the finishing render stretches a master)")
    ap.add_argument("--fwhm", type=float, nargs=2, default=None, metavar=("LO", "HI"),
                    help="deblur fields' input FWHM range in px (default 1.5 6; deblur_small 1.5 3)")
    ap.add_argument("--lr-final", type=float, default=None,
                    help="fall to this learning rate over --epochs along a half cosine (default: constant)")
    ap.add_argument("--budget", type=float, default=0, help="wall seconds, 0 for none")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--init", metavar="FILE", help="start from this model file's weights (a fine-tune); "
                    "without it the weights are seeded and the last layer zero")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--no-finish", action="store_true", help="stop after training, write no model file")
    ap.add_argument("--eval-scenes", type=int, default=16)
    ap.add_argument("--eval-size", type=int, default=256)
    ph = ap.add_argument_group("phone_planet")
    ph.add_argument("--phone-size", type=int, default=80, help="camera-scale canvas side (multiple of 4)")
    ph.add_argument("--phone-cache-scenes", type=int, default=4000, help="seeded stacks in the training cache")
    ph.add_argument("--phone-cache", default=None, help="folder of the stack cache (default: OUT)")
    ph.add_argument("--phone-edge-colour", type=float, default=0.0,
                    help="weight of the colour the answer adds on the stack's limb zone (0: plain L1)")
    ph.add_argument("--phone-eval-scenes", type=int, default=24, help="held-out phone stacks scored at the end")
    ph.add_argument("--phone-workers", type=int, default=None, help="processes making the cache (default: all)")
    return ap


def main(argv=None):
    args = parser().parse_args(argv)
    datagen.STRETCH = args.stretch
    model, state = train(args)
    if not args.no_finish:
        finish(args, model, state)
    return 0


if __name__ == "__main__":
    sys.exit(main())
