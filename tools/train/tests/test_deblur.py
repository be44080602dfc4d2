"""The deblur slots' data, measures and trainer options."""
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

SIZE = 64


def one_star(x, y, flux, fwhm, beta, size=SIZE, reach=24):
    return datagen.render_moffat(size, [x], [y], [flux], fwhm, beta, [reach])


class DeblurData(unittest.TestCase):
    def test_scenes_and_batches_are_seeded(self):
        a = datagen.deblur_scene(3, 1, 5, 96)
        b = datagen.deblur_scene(3, 1, 5, 96)
        c = datagen.deblur_scene(3, 1, 6, 96)
        for key in ("input", "truth", "x", "y", "table"):
            np.testing.assert_array_equal(a[key], b[key])
        self.assertFalse(np.array_equal(a["input"], c["input"]))
        self.assertEqual(a["x"].dtype, np.float32)
        x, y = datagen.deblur_batch(3, 1, 0, 6, crop=24, field_size=64, per_field=4)
        self.assertEqual(x.shape, (6, 1, 24, 24))
        again = datagen.deblur_batch(3, 1, 0, 6, crop=24, field_size=64, per_field=4)
        np.testing.assert_array_equal(x, again[0])
        np.testing.assert_array_equal(y, again[1])
        self.assertFalse(np.array_equal(x, datagen.deblur_batch(3, 1, 1, 6, crop=24, field_size=64)[0]))

    def test_draws_stay_in_the_recipes_ranges(self):
        for i in range(6):
            sc = datagen.deblur_scene(8, 1, i, 64)
            self.assertTrue(1.5 <= sc["fwhm"] <= 6.0)
            self.assertTrue(2.5 <= sc["beta"] <= 4.5)
            self.assertTrue(300.0 <= sc["sky"] <= 5000.0)
            self.assertTrue(0.005 <= sc["sky"] / sc["white"] <= 0.15)
            self.assertTrue(1.5 <= datagen.deblur_scene(8, 1, i, 64, fwhm_range=(1.5, 3.0))["fwhm"] <= 3.0)
        self.assertIn("FWHM 1.5-3 px", datagen.deblur_recipe((1.5, 3.0)))

    def test_truth_is_the_same_star_at_0_7_of_the_fwhm_with_the_same_flux(self):
        for fwhm, beta, x, y in ((1.5, 2.5, 30.0, 31.0), (3.0, 3.5, 31.3, 30.6), (6.0, 4.5, 32.5, 32.25)):
            with self.subTest(fwhm=fwhm, beta=beta):
                flux = 1000.0
                blurred = one_star(x, y, flux, fwhm, beta)
                sharp = one_star(x, y, flux, datagen.SHARPEN * fwhm, beta)
                self.assertAlmostEqual(blurred.sum(), flux, places=6)
                self.assertAlmostEqual(sharp.sum(), flux, places=6)
                zero = np.zeros_like(blurred)
                got_in = evaluate.fit_fwhm(blurred, zero, x, y, beta, 20)
                got_truth = evaluate.fit_fwhm(sharp, zero, x, y, beta, 20)
                self.assertAlmostEqual(got_in / fwhm, 1.0, delta=1e-4)
                self.assertAlmostEqual(got_truth / got_in, 0.7, delta=1e-4)

    def test_a_fields_truth_holds_the_inputs_star_light_sharper(self):
        sc = datagen.deblur_scene(4, 1, 2, 128, sky=1200.0)
        # Star light: equal up to what the wider input profile spills over
        # the border (stars lie up to 16 px outside the field as well).
        total_in, total_truth = sc["stars_in"].sum(), sc["stars_truth"].sum()
        self.assertAlmostEqual(total_truth / total_in, 1.0, delta=0.02)
        self.assertGreater(sc["stars_truth"].max(), 1.5 * sc["stars_in"].max())
        # Same background; noise in the input only.
        unclipped = ~sc["clipped"]
        clean_in = np.minimum(sc["background"] + sc["stars_in"], 1.0)
        resid = (sc["input"] - clean_in)[unclipped]
        self.assertAlmostEqual(np.std(resid) / sc["sigma"], 1.0, delta=0.5)
        free = (sc["stars_in"] < 0.05 * sc["sigma"]) & (sc["stars_truth"] < 0.05 * sc["sigma"])
        np.testing.assert_allclose(sc["truth"][free], sc["background"][free], rtol=0, atol=0.1 * sc["sigma"])

    def test_clipping_in_the_input_is_clipping_in_the_truth(self):
        clipped_any = False
        for i in range(6):
            sc = datagen.deblur_scene(5, 1, i, 128)
            self.assertLessEqual(sc["input"].max(), 1.0)
            self.assertLessEqual(sc["truth"].max(), 1.0)
            np.testing.assert_array_equal(sc["clipped"], sc["input"] >= 1.0)
            self.assertTrue(np.all(sc["truth"][sc["clipped"]] == 1.0))
            # Elsewhere the truth is the sharp field, clipped at white.
            sharp = np.minimum(sc["background"] + sc["stars_truth"], 1.0)
            np.testing.assert_allclose(sc["truth"][~sc["clipped"]], sharp[~sc["clipped"]], rtol=0, atol=1e-12)
            clipped_any |= bool(sc["clipped"].any())
        self.assertTrue(clipped_any, "some fields must clip a core")

    def test_the_network_sees_what_restore_tiled_asinh_feeds_it(self):
        sc = datagen.deblur_scene(6, 1, 0, 96)
        flat = np.sort(sc["input"].astype(np.float32).ravel()[::7])
        m = flat[len(flat) // 2]
        dev = np.sort(np.abs(flat - m))
        s = dev[len(dev) // 2] * np.float32(1.4826) + np.float32(1e-6)
        self.assertEqual((sc["m"], sc["s"]), (m, s))
        np.testing.assert_allclose(sc["x"], np.arcsinh((sc["input"] - m) / s / 3.0), rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(datagen.from_network(sc["y"], m, s), sc["truth"], rtol=0, atol=1e-5)


class DeblurMeasures(unittest.TestCase):
    def test_fitted_fwhm_of_known_moffats_with_and_without_noise(self):
        rng = np.random.default_rng(2)
        for fwhm, beta in ((1.05, 2.5), (1.5, 4.5), (2.5, 3.0), (4.0, 2.5), (6.0, 4.0)):
            with self.subTest(fwhm=fwhm, beta=beta):
                bg = np.full((SIZE, SIZE), 0.05)
                star = one_star(31.4, 32.7, 1.0, fwhm, beta)
                plane = bg + star
                reach = int(np.ceil(3 * fwhm)) + 2
                self.assertAlmostEqual(evaluate.fit_fwhm(plane, bg, 31.4, 32.7, beta, reach) / fwhm, 1.0, delta=1e-4)
                noisy = plane + rng.standard_normal(plane.shape) * star.max() / 50  # peak 50 sigma
                self.assertAlmostEqual(evaluate.fit_fwhm(noisy, bg, 31.4, 32.7, beta, reach) / fwhm, 1.0,
                                       delta=0.05)
        flat = np.zeros((SIZE, SIZE))
        self.assertTrue(np.isnan(evaluate.fit_fwhm(flat - 1.0, flat, 32.0, 32.0, 3.0, 8)))

    def test_aperture_flux_of_known_moffats(self):
        for fwhm, beta in ((1.5, 2.5), (3.0, 4.5), (5.0, 3.0)):
            with self.subTest(fwhm=fwhm, beta=beta):
                bg = np.full((SIZE, SIZE), 0.2)
                plane = bg + one_star(32.2, 31.6, 500.0, fwhm, beta, reach=30)
                radius = int(np.ceil(3 * fwhm)) + 1
                # The share of a Moffat's light inside r: 1 - (1 + r^2/alpha^2)^(1 - beta).
                a = datagen.moffat_alpha(fwhm, beta)
                inside = 1.0 - (1.0 + radius ** 2 / a ** 2) ** (1.0 - beta)
                got = evaluate.aperture_flux(plane, bg, 32.2, 31.6, radius)
                self.assertAlmostEqual(got / 500.0, inside, delta=0.02)
                self.assertGreater(got / 500.0, 0.95)

    def test_ring_depth_is_the_deepest_annulus_below_the_floor_in_sigmas(self):
        bg = np.full((SIZE, SIZE), 0.1)
        star = one_star(32.0, 32.0, 1.0, 3.0, 3.0)  # peak 0.08, far above the dips below
        self.assertEqual(evaluate.ring_depth(bg + star, bg, 32.0, 32.0, 3.0, 0.01), 0.0)
        yy, xx = np.mgrid[0:SIZE, 0:SIZE]
        r = np.hypot(xx - 32.0, yy - 32.0)
        for depth, at in ((0.02, 5.5), (0.05, 12.2)):
            ringed = bg + star - depth * ((r >= int(at)) & (r < int(at) + 1))
            got = evaluate.ring_depth(ringed, bg, 32.0, 32.0, 3.0, 0.01)
            ring_mean = (star - depth)[(r >= int(at)) & (r < int(at) + 1)].mean()
            self.assertAlmostEqual(got, -ring_mean / 0.01, places=9)
            self.assertGreater(got, depth / 0.01 * 0.5)

    def test_measured_stars_are_isolated_inside_and_sorted_by_saturation(self):
        sc = datagen.deblur_scene(9001, evaluate.DEBLUR_STREAM, 1, 256, 1200.0)
        stars = evaluate.deblur_stars(sc)
        self.assertGreater(len(stars), 0)
        reach = int(np.ceil(4 * sc["fwhm"])) + 4
        for x, y, unsaturated in stars:
            self.assertTrue(reach < x < 256 - reach and reach < y < 256 - reach)
            if unsaturated:
                window = sc["truth"][int(y) - 1:int(y) + 3, int(x) - 1:int(x) + 3]
                self.assertLess(window.max(), 1.0)

    def test_the_truth_scores_what_the_recipe_promises_and_the_input_changes_nothing(self):
        sc = datagen.deblur_scene(9001, evaluate.DEBLUR_STREAM, 3, 256, 1200.0)
        as_input = evaluate.summarise_deblur([evaluate.score_deblur_scene(sc, sc["input"].copy())])
        self.assertGreater(as_input["stars_measured"], 0)
        self.assertAlmostEqual(as_input["fwhm_ratio"], 1.0, places=9)
        self.assertAlmostEqual(as_input["flux_ratio"], 1.0, places=9)
        self.assertAlmostEqual(as_input["psnr_gain"], 0.0, places=9)
        self.assertAlmostEqual(as_input["fwhm_ratio_truth"], 0.7, delta=0.05)
        self.assertAlmostEqual(as_input["flux_ratio_truth"], 1.0, delta=0.05)
        self.assertFalse(as_input["passes"])
        as_truth = evaluate.summarise_deblur([evaluate.score_deblur_scene(sc, sc["truth"].copy())])
        self.assertTrue(as_truth["passes"], as_truth)
        self.assertLess(as_truth["fwhm_ratio"], 0.75)


class DeblurTrainer(unittest.TestCase):
    def args(self, out, model="deblur", extra=()):
        argv = ["--model", model, "--out", out, "--epochs", "1", "--steps", "1", "--batch", "2",
                "--crop", "24", "--field", "48", "--threads", "2", "--seed", "5", *extra]
        return train.parser().parse_args(argv)

    def test_slots_and_fwhm_ranges(self):
        self.assertEqual(train.SLOT["deblur"], "MODEL_DEBLUR")
        self.assertEqual(train.SLOT["deblur_small"], "MODEL_DEBLUR_SMALL")
        self.assertEqual(train.fwhm_range(self.args("unused")), (1.5, 6.0))
        self.assertEqual(train.fwhm_range(self.args("unused", "deblur_small")), (1.5, 3.0))
        self.assertEqual(train.fwhm_range(self.args("unused", extra=("--fwhm", "2", "4"))), (2.0, 4.0))

    def test_fresh_starts_with_the_last_layer_zeroed_and_init_from_a_model_file(self):
        with tempfile.TemporaryDirectory() as d:
            model, _, state = train.fresh(self.args(d))
            self.assertTrue(torch.all(model.last_layer().weight == 0))
            self.assertNotIn("init_sha256", state)
            start = nlmodel.seeded_random("MODEL_DEBLUR", 7)
            path = os.path.join(d, "deblur.nlun")
            data = nlmodel.export(start, path, "MODEL_DEBLUR")
            model, _, state = train.fresh(self.args(d, "deblur_small", ("--init", path)))
            self.assertEqual(nlmodel.to_bytes(model), data)
            import hashlib
            self.assertEqual(state["init_sha256"], hashlib.sha256(data).hexdigest())
            chain = os.path.join(d, "denoise.nldn")
            nlmodel.export(nlmodel.seeded_random("MODEL_DENOISE", 1), chain, "MODEL_DENOISE")
            with self.assertRaises(SystemExit):
                train.fresh(self.args(d, "deblur", ("--init", chain)))

    def test_a_deblur_epoch_trains_on_deblur_fields_in_the_asinh_domain(self):
        with tempfile.TemporaryDirectory() as d:
            model, state = train.train(self.args(d))
            self.assertEqual(state["epoch"], 1)
            self.assertFalse(torch.all(model.last_layer().weight == 0))
            x, y = datagen.deblur_batch(5, train.TRAIN_STREAM, 0, 2, 24, 48)
            with torch.no_grad():
                want = torch.nn.functional.l1_loss(model(torch.from_numpy(x)), torch.from_numpy(y))
                self.assertAlmostEqual(float(train.loss_of("deblur", model, x, y)), float(want), places=6)

    def test_evaluate_scores_a_deblur_file_or_checkpoint_with_the_deblur_measures(self):
        import contextlib
        import io
        import json
        with tempfile.TemporaryDirectory() as d:
            model, _ = train.train(self.args(d))
            path = os.path.join(d, "deblur.nlun")
            nlmodel.export(model, path, "MODEL_DEBLUR")
            outs = []
            for argv in ([path, "--kind", "deblur"], [os.path.join(d, "latest.pt"), "--kind", "deblur"]):
                buf = io.StringIO()
                with contextlib.redirect_stdout(buf):
                    evaluate.main(argv + ["--scenes", "1", "--size", "96"])
                outs.append(json.loads(buf.getvalue()))
        self.assertEqual(outs[0], outs[1])
        self.assertEqual(outs[0]["kind"], "deblur")
        self.assertEqual(set(outs[0]["levels"]), {"300", "1200", "5000"})


if __name__ == "__main__":
    unittest.main()
