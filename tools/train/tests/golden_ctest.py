"""CTest entry of the training tools: the Python tests, then the golden
cross-check (seeded random models exported to a temporary folder, torch's
output for a seeded 64x64 input, the program's evaluation of the same files
through test_engine). Exits 77 (skipped) when torch, numpy, scipy or Pillow
is missing.

  python3 tools/train/tests/golden_ctest.py --test-engine build/tests/test_engine
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--test-engine", required=True)
    a = ap.parse_args()
    try:
        import numpy  # noqa: F401
        import scipy  # noqa: F401
        import torch  # noqa: F401
        import PIL  # noqa: F401
    except ImportError as e:
        print(f"skipped: the training tools need python3-torch, -numpy, -scipy and -pil ({e})")
        return 77
    suite = unittest.defaultTestLoader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    if not unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful():
        return 1
    sys.path.insert(0, os.path.dirname(HERE))
    import golden
    with tempfile.TemporaryDirectory() as d:
        golden.main(["random", "--out", d])
        env = dict(os.environ, NIGHTLOOM_GOLDEN_DIR=d)
        r = subprocess.run([a.test_engine, "--gtest_filter=ModelGolden.ToolsCrossCheckFolder"], env=env,
                           capture_output=True, text=True)
        print(r.stdout, r.stderr)
        if r.returncode != 0 or "[  PASSED  ] 1 test" not in r.stdout or "SKIPPED" in r.stdout:
            print("the golden cross-check failed")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
