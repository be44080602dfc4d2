"""The single-frame training data, the fine-tune start (--init) and the
single-frame held-out scores."""
import hashlib
import os
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import datagen  # noqa: E402
import evaluate  # noqa: E402
import nlmodel  # noqa: E402
import train  # noqa: E402


def star_fwhm(plane, x, y, reach=6):
    """Second-moment FWHM of the light above the local floor around (x, y)."""
    cx, cy = int(round(x)), int(round(y))
    win = plane[cy - reach:cy + reach + 1, cx - reach:cx + reach + 1].astype(np.float64)
    edge = np.concatenate([win[0], win[-1], win[1:-1, 0], win[1:-1, -1]])
    win = np.maximum(win - np.median(edge), 0.0)
    yy, xx = np.mgrid[-reach:reach + 1, -reach:reach + 1]
    total = win.sum()
    mx, my = (win * xx).sum() / total, (win * yy).sum() / total
    var = (win * ((xx - mx) ** 2 + (yy - my) ** 2)).sum() / total / 2
    return 2.3548 * np.sqrt(var)


class SingleFrameData(unittest.TestCase):
    def test_scenes_and_batches_are_seeded_and_shaped(self):
        a = datagen.single_scene(3, 1, 5, 64)
        b = datagen.single_scene(3, 1, 5, 64)
        c = datagen.single_scene(3, 1, 6, 64)
        for key in ("x", "y", "noisy", "clean", "x_linear"):
            np.testing.assert_array_equal(a[key], b[key])
            self.assertEqual(a[key].shape, (64, 64), key)
        self.assertEqual(a["x"].dtype, np.float32)
        self.assertFalse(np.array_equal(a["x"], c["x"]))
        x, y = datagen.single_batch(3, 1, 0, 6, crop=16, field_size=40, per_field=4)
        self.assertEqual(x.shape, (6, 1, 16, 16))
        self.assertEqual(y.shape, (6, 1, 16, 16))
        again = datagen.single_batch(3, 1, 0, 6, crop=16, field_size=40, per_field=4)
        np.testing.assert_array_equal(x, again[0])
        np.testing.assert_array_equal(y, again[1])
        self.assertFalse(np.array_equal(x, datagen.single_batch(3, 1, 1, 6, crop=16, field_size=40,
                                                                per_field=4)[0]))

    def test_drawn_settings_stay_in_their_ranges(self):
        for i in range(12):
            p = datagen.single_field_parts(datagen.rng_for(8, 1, i), 48)
            self.assertTrue(datagen.SINGLE_SKY_RANGE[0] <= p["sky"] <= datagen.SINGLE_SKY_RANGE[1])
            self.assertIn(p["frames"], (1, 2, 3))
            self.assertTrue(datagen.SINGLE_PSF_RATIO[0] <= p["ratio"] <= datagen.SINGLE_PSF_RATIO[1])

    def test_the_network_domain_is_asinh_of_the_normalised_plane_with_the_noisy_planes_level(self):
        sc = datagen.single_scene(4, 1, 0, 96, sky=15.0)
        m, s = datagen.robust(sc["noisy"])
        self.assertEqual((m, s), (sc["m"], sc["s"]))
        np.testing.assert_allclose(sc["x"], np.arcsinh((sc["noisy"] - m) / s / 3.0), rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(sc["y"], np.arcsinh((sc["clean"] - m) / s / 3.0), rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(datagen.from_network(sc["y"].astype(np.float64), m, s), sc["clean"],
                                   rtol=1e-5, atol=1e-5)

    def test_the_input_psf_is_wider_than_the_truths(self):
        # Fields (by index) whose brightest isolated star stands far above a
        # faint sky, measured on the noise-free planes with the local sky
        # taken off: the input's FWHM over the truth's is the drawn ratio.
        for i in (0, 4, 5):
            with self.subTest(i=i):
                p = datagen.single_field_parts(datagen.rng_for(21, 1, i), 192, sky=5.0, frames=1)
                t = p["table"]

                def alone(r):
                    d = np.hypot(t[:, 0] - r[0], t[:, 1] - r[1])
                    return not np.any((d > 0) & (d < 16) & (t[:, 2] > 0.01 * r[2]))

                inner = [r for r in t if 12 <= r[0] < 180 and 12 <= r[1] < 180 and alone(r)]
                x, y, peak, fwhm = max(inner, key=lambda r: r[2])
                self.assertGreater(peak, 1000.0)
                truth = star_fwhm(p["truth"], x, y, reach=10)
                seen = star_fwhm(p["blurred"], x, y, reach=10)
                self.assertAlmostEqual(truth, fwhm, delta=0.15 * fwhm)
                self.assertGreater(seen / truth, 1.15)
                self.assertAlmostEqual(seen / truth, p["ratio"], delta=0.06)

    def test_the_noise_is_the_masters_photon_noise(self):
        # Sky noise of the mean of k frames of S e-/px: sqrt(S / k).
        for frames in (1, 2, 3):
            for sky in (5.0, 60.0):
                with self.subTest(frames=frames, sky=sky):
                    p = datagen.single_field_parts(datagen.rng_for(30, 1, frames), 192, sky=sky, frames=frames)
                    free = p["stars"] < 0.01 * p["sigma_e"]
                    resid = (p["noisy"] - p["blurred"])[free]
                    sigma = 1.4826 * np.median(np.abs(resid - np.median(resid)))
                    self.assertAlmostEqual(p["sigma_e"], np.sqrt(sky / frames))
                    self.assertAlmostEqual(sigma / p["sigma_e"], 1.0, delta=0.12)

    def test_the_truth_is_the_noise_free_sharper_field(self):
        p = datagen.single_field_parts(datagen.rng_for(9, 1, 0), 128, sky=15.0)
        # Same light, only spread differently: the blurred plane's total
        # (away from the border) matches the truth's, its peaks are lower.
        inner = (slice(16, 112), slice(16, 112))
        self.assertAlmostEqual(p["blurred"][inner].sum() / p["truth"][inner].sum(), 1.0, delta=0.01)
        self.assertLess(p["blurred"].max(), p["truth"].max())

    def test_training_fields_carry_the_extra_faint_stars(self):
        plain = datagen.single_field_parts(datagen.rng_for(5, 1, 0), 96, sky=15.0)["table"]
        extra = datagen.single_field_parts(datagen.rng_for(5, 1, 0), 96, sky=15.0,
                                           faint_extra=datagen.FAINT_EXTRA)["table"]
        self.assertGreater(len(extra), len(plain))
        self.assertIn("single-frame", datagen.single_recipe())

    def test_the_general_generators_are_unchanged(self):
        # Fixed fingerprints of the general data (these would move with any
        # change to the shared field code's draws).
        x, y = datagen.batch(3, 1, 0, 2, crop=16, field_size=40, per_field=2)
        sc = datagen.scene(5, 1, 0, 32, 80.0)
        got = [hashlib.sha256(a.tobytes()).hexdigest()[:16] for a in (x, y, sc["x"], sc["y"])]
        self.assertEqual(got, GENERAL_FINGERPRINTS)


GENERAL_FINGERPRINTS = ["6786ae258df6ea10", "ab1df7e855ecab03", "53d0325bab2a0077", "7a686af56cd8a25e"]


class Init(unittest.TestCase):
    def args(self, out, extra=()):
        argv = ["--model", "single_frame", "--out", out, "--epochs", "1", "--steps", "1", "--batch", "2",
                "--crop", "24", "--field", "48", "--threads", "2", "--seed", "5", "--eval-scenes", "1",
                "--eval-size", "64", *extra]
        return train.parser().parse_args(argv)

    def test_init_starts_from_the_files_weights_and_records_its_digest(self):
        source = nlmodel.seeded_random("MODEL_SINGLE_FRAME", 12)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "start.nlun")
            data = nlmodel.export(source, path, "MODEL_SINGLE_FRAME")
            model, _, state = train.fresh(self.args(os.path.join(d, "run"), ("--init", path)))
            self.assertEqual(nlmodel.to_bytes(model), data)
            self.assertEqual(state["init_sha256"], hashlib.sha256(data).hexdigest())
            # Without --init the last layer starts at zero, as before.
            plain, _, plain_state = train.fresh(self.args(os.path.join(d, "run2")))
            self.assertTrue(torch.all(plain.last_layer().weight == 0))
            self.assertIsNone(plain_state.get("init_sha256"))

    def test_init_refuses_a_model_of_another_shape(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "chain.nldn")
            nlmodel.export(nlmodel.seeded_random("MODEL_DENOISE", 1), path)
            with self.assertRaises(SystemExit):
                train.fresh(self.args(os.path.join(d, "run"), ("--init", path)))

    def test_a_short_fine_tune_writes_the_slot_files_and_a_record_naming_the_start(self):
        import json
        source = nlmodel.seeded_random("MODEL_UNET", 3)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "start.nlun")
            data = nlmodel.export(source, path, "MODEL_UNET")
            out = os.path.join(d, "run")
            args = self.args(out, ("--init", path))
            model, state = train.train(args)
            self.assertNotEqual(nlmodel.to_bytes(model), data)  # it did train
            train.finish(args, model, state, plain=source)
            for name in ("single_frame.nlun", "single_frame.golden.bin", "single_frame.json"):
                self.assertTrue(os.path.exists(os.path.join(out, name)), name)
            with open(os.path.join(out, "single_frame.json")) as f:
                record = json.load(f)
            self.assertEqual(record["model"], "MODEL_SINGLE_FRAME")
            self.assertEqual(record["size"], 1147236)
            self.assertEqual(record["init"], "start.nlun")
            self.assertEqual(record["init_sha256"], hashlib.sha256(data).hexdigest())
            self.assertIn("single-frame", record["data_recipe"])
            self.assertEqual(set(record["held_out"]["levels"]), {"5", "15", "60"})


class SingleFrameScores(unittest.TestCase):
    def test_a_model_that_changes_nothing_scores_as_the_noisy_plane(self):
        identity = nlmodel.make_model("MODEL_SINGLE_FRAME")
        with torch.no_grad():
            identity.last_layer().weight.zero_()
            identity.last_layer().bias.zero_()
        # The identity as the plain U-Net too: then both restorations are the
        # noisy plane and nothing is gained over anything.
        scores = evaluate.evaluate(identity, "single_frame", scenes=1, size=64, plain=identity)
        self.assertEqual(set(scores["levels"]), {"5", "15", "60"})
        for level in scores["levels"].values():
            self.assertAlmostEqual(level["gain_over_noisy"], 0.0, places=2)
            self.assertAlmostEqual(level["gain_over_plain"], 0.0, places=2)
            self.assertFalse(level["passes"])
        self.assertFalse(scores["passes"])

    def test_the_plain_restoration_runs_in_the_linear_domain(self):
        # A U-Net whose network is the constant -1 adds 1 to whatever it is
        # given: one noise level in the linear domain (s in the picture), far
        # more than that through the asinh domain.
        shift = nlmodel.make_model("MODEL_SINGLE_FRAME")
        with torch.no_grad():
            shift.last_layer().weight.zero_()
            shift.last_layer().bias.fill_(-1.0)
        sc = datagen.single_scene(9001, evaluate.SINGLE_HELD_OUT_STREAM, 5000, 64, 5.0)
        plained = evaluate.run_unet(shift, sc["x_linear"]) * sc["s"] + sc["m"]
        np.testing.assert_allclose(plained - sc["noisy"], sc["s"], rtol=1e-4, atol=1e-6)


if __name__ == "__main__":
    unittest.main()
