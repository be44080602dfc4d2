"""Golden input/output pairs that tie the torch mirror to the program.

  golden.py random --out DIR [--seed N] [--slots MODEL_UNET,...]
      writes, per slot, a model with seeded random weights (DIR/<file>) and
      its golden pair (DIR/<stem>.golden.bin): for the cross-check only,
      never for data/models/.
  golden.py pair MODEL_FILE [--seed N]
      writes MODEL_FILE's golden pair beside it (<stem>.golden.bin): what a
      trained model packed into data/models/ ships with.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nlmodel  # noqa: E402


def golden_path(model_path):
    stem = os.path.splitext(model_path)[0]
    return stem + ".golden.bin"


def write_pair(model, model_path, seed):
    inp, out = nlmodel.golden_pair(model, seed)
    nlmodel.write_golden(golden_path(model_path), inp, out)
    return inp, out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("random")
    r.add_argument("--out", required=True)
    r.add_argument("--seed", type=int, default=38)
    r.add_argument("--slots", default="MODEL_UNET,MODEL_DENOISE,MODEL_PHONE_PLANET")
    p = sub.add_parser("pair")
    p.add_argument("model")
    p.add_argument("--seed", type=int, default=64)
    a = ap.parse_args(argv)
    if a.cmd == "random":
        os.makedirs(a.out, exist_ok=True)
        for n, slot in enumerate(a.slots.split(",")):
            model = nlmodel.seeded_random(slot, a.seed + n)
            path = os.path.join(a.out, nlmodel.SLOTS[slot][0])
            nlmodel.export(model, path, slot)
            _, out = write_pair(model, path, a.seed + 1000 + n)
            print(f"{slot}: {path} ({os.path.getsize(path)} B), max |output| {abs(out).max():.6g}")
    else:
        with open(a.model, "rb") as f:
            model = nlmodel.from_bytes(f.read())
        write_pair(model, a.model, a.seed)
        print(golden_path(a.model))
    return 0


if __name__ == "__main__":
    sys.exit(main())
