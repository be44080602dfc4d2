import os
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import datagen  # noqa: E402
import train  # noqa: E402


class ProgramStretch(unittest.TestCase):
    def test_the_sky_lands_at_the_target_and_the_curve_rises_within_unit_range(self):
        rng = datagen.rng_for(3, 1, 5)
        for sky in (20.0, 1280.0):
            clean, noisy = datagen.field(rng, 128, sky)
            st = datagen.program_stretch_fit(noisy)
            out = st(noisy)
            self.assertEqual(out.dtype, np.float32)
            self.assertGreaterEqual(float(out.min()), 0.0)
            self.assertLessEqual(float(out.max()), 1.0)
            # The black point sits 2.8 sigma under the median, the asinh and
            # the midtone transfer then take the median to 0.16.
            self.assertAlmostEqual(float(np.median(out)), 0.16, delta=0.005)
            ramp = np.linspace(noisy.min(), noisy.max(), 1000)
            self.assertTrue(np.all(np.diff(st(ramp)) >= 0))
            # The brightest sample is white before the roll-off and the
            # shoulder, which keep it under 1.
            self.assertGreater(float(st(np.array([noisy.max()]))[0]), 0.9)

    def test_the_generators_follow_the_chosen_stretch(self):
        x_asinh, _ = datagen.batch(1, 1, 0, 4)
        datagen.STRETCH = "program"
        try:
            x_prog, _ = datagen.batch(1, 1, 0, 4)
        finally:
            datagen.STRETCH = "asinh"
        self.assertFalse(np.array_equal(x_asinh, x_prog))
        self.assertTrue(np.array_equal(x_asinh, datagen.batch(1, 1, 0, 4)[0]))
        self.assertIn("program's display stretch", datagen.recipe(stretch="program"))


class Data(unittest.TestCase):
    def test_samples_are_seeded(self):
        a = datagen.sample(3, 1, 5, 32)
        b = datagen.sample(3, 1, 5, 32)
        c = datagen.sample(3, 1, 6, 32)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])
        self.assertFalse(np.array_equal(a[0], c[0]))
        self.assertEqual(a[0].dtype, np.float32)
        self.assertEqual(a[0].shape, (32, 32))

    def test_noise_is_unit_scale_and_truth_keeps_its_stars(self):
        x, y, (m, s), sky = datagen.sample(11, 1, 0, 128, 80.0)
        resid = x - y
        # Normalised by the noisy plane's MAD noise: the noise is of order 1.
        self.assertGreater(np.median(np.abs(resid)) * 1.4826, 0.3)
        self.assertLess(np.median(np.abs(resid)) * 1.4826, 3.0)
        self.assertGreater(y.max(), 5.0)  # bright stars stand far above the noise


    def test_training_fields_add_faint_stars_that_held_out_scenes_do_not_have(self):
        plain = datagen.field_parts(datagen.rng_for(5, 1, 0), 128, 80.0)[3]
        extra = datagen.field_parts(datagen.rng_for(5, 1, 0), 128, 80.0, faint_extra=datagen.FAINT_EXTRA)[3]
        denser = datagen.field_parts(datagen.rng_for(5, 1, 0), 128, 80.0, faint_extra=(0.01, 0.01))[3]
        self.assertGreater(len(denser), len(extra))
        self.assertIn("0.01-0.01/px", datagen.recipe((0.01, 0.01)))
        self.assertGreater(len(extra), len(plain))
        # The power-law stars come first and are the same; the added ones
        # peak at 2-12 sigma of the sky.
        np.testing.assert_array_equal(extra[:len(plain)], plain)
        added = extra[len(plain):, 2] / np.sqrt(80.0)
        self.assertTrue(np.all((added >= 2.0) & (added <= 12.0)))
        # Held-out scenes keep the plain recipe.
        np.testing.assert_array_equal(datagen.scene(5, 1, 0, 128, 80.0)["table"], plain)

    def test_a_brighter_nebula_range_widens_the_planes_spread_and_keeps_the_rest(self):
        plain = datagen.field_parts(datagen.rng_for(5, 1, 0), 128, 320.0)
        bright = datagen.field_parts(datagen.rng_for(5, 1, 0), 128, 320.0, nebula=(6.0, 6.0))
        self.assertIn("nebula 0.05-0.8 sky", datagen.recipe())
        self.assertIn("nebula 6-6 sky", datagen.recipe(nebula=(6.0, 6.0)))
        # The same draws: stars and their list are untouched, only the cloud grows.
        np.testing.assert_array_equal(plain[2], bright[2])
        np.testing.assert_array_equal(plain[3], bright[3])
        self.assertGreater(bright[0].max() - bright[0].min(), plain[0].max() - plain[0].min())
        x_plain, _ = datagen.batch(1, 1, 0, 4)
        x_bright, _ = datagen.batch(1, 1, 0, 4, nebula=(6.0, 6.0))
        self.assertTrue(np.array_equal(x_plain, datagen.batch(1, 1, 0, 4, nebula=datagen.NEBULA)[0]))
        # Normalised by the whole field's spread, the noise between neighbours
        # shrinks when the nebula widens that spread.
        def neighbour_noise(x):
            return np.median(np.abs(np.diff(x, axis=-1))) * 1.4826 / np.sqrt(2)
        self.assertLess(neighbour_noise(x_bright), neighbour_noise(x_plain))

    def test_windows_are_cut_from_one_normalised_field(self):
        x, y = datagen.batch(3, 1, 0, 6, crop=16, field_size=40, per_field=4)
        self.assertEqual(x.shape, (6, 1, 16, 16))
        again = datagen.batch(3, 1, 0, 6, crop=16, field_size=40, per_field=4)
        np.testing.assert_array_equal(x, again[0])
        self.assertFalse(np.array_equal(x, datagen.batch(3, 1, 1, 6, crop=16, field_size=40, per_field=4)[0]))


class Resume(unittest.TestCase):
    def args(self, out, epochs, resume=False, extra=()):
        argv = ["--model", "denoise", "--out", out, "--epochs", str(epochs), "--steps", "2", "--batch", "2",
                "--crop", "24", "--field", "48", "--threads", "2", "--seed", "5", *extra]
        return train.parser().parse_args(argv + (["--resume"] if resume else []))

    def test_two_epochs_equal_one_plus_resume_plus_one(self):
        # With a falling learning rate too: the resumed run plans the same
        # epochs, and its second epoch must get the rate of epoch 2 of 3.
        for extra in ((), ("--lr-final", "1e-5")):
            with self.subTest(extra=extra), tempfile.TemporaryDirectory() as d:
                straight, _ = train.train(self.args(os.path.join(d, "a"), 3, extra=extra))
                train.train(self.args(os.path.join(d, "b"), 3, extra=extra + ("--budget", "1e-9")))
                resumed, state = train.train(self.args(os.path.join(d, "b"), 3, resume=True, extra=extra))
                self.assertEqual(state["epoch"], 3)
                self.assertTrue(os.path.exists(os.path.join(d, "b", "epoch_0001.pt")))
                for (name, p), q in zip(straight.state_dict().items(), resumed.state_dict().values()):
                    self.assertTrue(torch.equal(p, q), name)
                self.assertFalse(torch.all(straight.last_layer().weight == 0))  # it did train

    def test_the_learning_rate_falls_along_a_half_cosine_over_the_planned_epochs(self):
        constant = self.args("unused", 5)
        self.assertEqual([train.learning_rate(constant, e) for e in range(5)], [1e-3] * 5)
        falling = self.args("unused", 5, extra=("--lr-final", "1e-5"))
        rates = [train.learning_rate(falling, e) for e in range(5)]
        self.assertAlmostEqual(rates[0], 1e-3)
        self.assertAlmostEqual(rates[2], (1e-3 + 1e-5) / 2)
        self.assertAlmostEqual(rates[4], 1e-5)
        self.assertTrue(all(a > b for a, b in zip(rates, rates[1:])))

    def test_last_layer_starts_at_zero(self):
        with tempfile.TemporaryDirectory() as d:
            model, _, _ = train.fresh(self.args(d, 0))
        self.assertTrue(torch.all(model.last_layer().weight == 0))
        self.assertTrue(torch.all(model.last_layer().bias == 0))


class Loss(unittest.TestCase):
    def test_star_weight_counts_light_above_its_surroundings_more(self):
        y = np.zeros((1, 1, 32, 32), np.float32)
        y[0, 0, 16, 16] = 10.0  # a star on a flat sky
        w = train.pixel_weights(torch.from_numpy(y), 4.0)[0, 0]
        self.assertAlmostEqual(float(w[16, 16]), 5.0, places=5)
        self.assertAlmostEqual(float(w[2, 2]), 1.0, places=5)
        # A flat level, however bright, is not weighted.
        self.assertTrue(torch.allclose(train.pixel_weights(torch.full((1, 1, 32, 32), 7.0), 4.0),
                                       torch.ones(1, 1, 32, 32)))

    def test_plain_and_weighted_losses(self):
        model = train.nlmodel.make_model("MODEL_UNET")
        x = np.random.default_rng(1).standard_normal((2, 1, 32, 32)).astype(np.float32)
        y = np.zeros_like(x)
        y[:, :, 10, 10] = 8.0
        with torch.no_grad():
            plain = train.loss_of("unet", model, x, y)
            expect = torch.nn.functional.l1_loss(model(torch.from_numpy(x)), torch.from_numpy(y))
            self.assertAlmostEqual(float(plain), float(expect), places=6)
            # Weighted: the mean of the errors, each by its pixel weight.
            out = model(torch.from_numpy(x))
            err = (out - torch.from_numpy(y)).abs()
            w = train.pixel_weights(torch.from_numpy(y), 4.0)
            weighted = train.loss_of("unet", model, x, y, 4.0)
            self.assertAlmostEqual(float(weighted), float((w * err).mean() / w.mean()), places=6)


class HeldOut(unittest.TestCase):
    def test_a_model_that_changes_nothing_gains_nothing_and_fails_its_bars(self):
        import evaluate
        with tempfile.TemporaryDirectory() as d:
            model, _, _ = train.fresh(Resume.args(self, d, 0))
        scores = evaluate.evaluate(model, "denoise", scenes=1, size=128)
        self.assertEqual(set(scores["levels"]), {"20", "80", "320", "1280"})
        for level in scores["levels"].values():
            self.assertAlmostEqual(level["gain_over_noisy"], 0.0, places=6)
            self.assertGreater(level["faint_stars"], 0)
            # Changing nothing keeps what the noisy plane shows of the stars and the sky.
            self.assertAlmostEqual(level["contrast_model"], level["contrast_noisy"], places=3)
            self.assertAlmostEqual(level["sky_bias_sigma"], level["sky_bias_sigma_noisy"], places=3)
            self.assertGreater(level["psnr_blur"], level["psnr_noisy"])  # the blur baseline does help
        self.assertFalse(scores["passes"])

    def test_a_checkpoint_scores_as_its_exported_model_does(self):
        import contextlib
        import io
        import json
        import evaluate
        import nlmodel
        with tempfile.TemporaryDirectory() as d:
            model, _ = train.train(Resume.args(self, d, 1))
            path = os.path.join(d, "denoise.nldn")
            nlmodel.export(model, path, "MODEL_DENOISE")
            outs = []
            for argv in ([os.path.join(d, "latest.pt"), "--kind", "denoise"], [path]):
                buf = io.StringIO()
                with contextlib.redirect_stdout(buf):
                    evaluate.main(argv + ["--scenes", "1", "--size", "64"])
                outs.append(json.loads(buf.getvalue()))
        self.assertEqual(outs[0], outs[1])


if __name__ == "__main__":
    unittest.main()
