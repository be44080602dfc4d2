#!/usr/bin/env python3
"""Converts the Tycho-2 catalogue (Høg et al. 2000) into the program's packed
star block.

Input:  the orig tarball of Debian's source package tycho2 2-4
        (tycho2_2.orig.tar.xz); its SHA-256 is checked before reading.
Output: the packed block, little-endian:
          4 bytes   tag "TYC2"
          u32       record count
          records   f32 RA (deg, 0 <= RA < 360), f32 Dec (deg),
                    u16 magnitude x 1000, i16 B-V colour x 1000
        in non-decreasing order of declination (ties keep catalogue order).

Selection: stars of the main catalogue (tyc2.dat.*) with both BT and VT.
V = VT - 0.090 (BT - VT) and B - V = 0.850 (BT - VT); a star is kept when
V <= 11.5 and B - V <= 2.5. The position is the mean J2000 position, or the
observed Tycho-2 position for the stars that have no mean position (pflag X).

The output is written to a temporary name and renamed, so an interrupted run
never leaves a partial block behind.
"""

import argparse
import hashlib
import os
import struct
import sys
import tarfile

ORIG_SHA256 = "b0d74bd4280e53f7cfc4b37ccb30a1cfbbc30131907dda81c706bbbab5632dfa"
TAG = b"TYC2"
MAX_V = 11.5
MAX_BV = 2.5


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def parse_line(line):
    """(ra, dec, mag_milli, colour_milli) of one tyc2.dat line, or None."""
    bt = line[110:116].strip()
    vt = line[123:129].strip()
    if not bt or not vt:
        return None
    bt = float(bt)
    vt = float(vt)
    v = vt - 0.090 * (bt - vt)
    bv = 0.850 * (bt - vt)
    if not (v <= MAX_V and bv <= MAX_BV):
        return None
    ra = line[15:27].strip()
    dec = line[28:40].strip()
    if not ra or not dec:
        ra = line[152:164].strip()
        dec = line[165:177].strip()
    ra = float(ra) % 360.0
    dec = float(dec)
    ra32 = f32(ra)
    if ra32 >= 360.0:
        ra32 = 0.0
    return ra32, f32(dec), int(round(v * 1000.0)), int(round(bv * 1000.0))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tarball")
    ap.add_argument("output")
    args = ap.parse_args()

    got = sha256_of(args.tarball)
    if got != ORIG_SHA256:
        sys.exit(f"{args.tarball}: SHA-256 {got} is not the expected {ORIG_SHA256}")

    stars = []
    with tarfile.open(args.tarball, "r:xz") as tar:
        members = sorted((m for m in tar.getmembers()
                          if os.path.basename(m.name).startswith("tyc2.dat.")),
                         key=lambda m: m.name)
        if len(members) != 20:
            sys.exit(f"expected 20 tyc2.dat parts, found {len(members)}")
        for m in members:
            f = tar.extractfile(m)
            for raw in f:
                rec = parse_line(raw.decode("ascii"))
                if rec is not None:
                    stars.append(rec)

    stars.sort(key=lambda s: s[1])  # stable: ties keep catalogue order
    tmp = args.output + ".part"
    with open(tmp, "wb") as out:
        out.write(TAG)
        out.write(struct.pack("<I", len(stars)))
        pack = struct.Struct("<ffHh").pack
        out.write(b"".join(pack(*s) for s in stars))
    os.replace(tmp, args.output)
    print(f"{len(stars)} stars, {8 + 12 * len(stars)} bytes -> {args.output}")


if __name__ == "__main__":
    main()
