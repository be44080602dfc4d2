"""The phone-planet data, training and held-out scores."""
import io
import os
import sys
import tempfile
import unittest

import numpy as np
import torch
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import evaluate  # noqa: E402
import phone_datagen as pd  # noqa: E402
import train  # noqa: E402

SIZE = 48


class Level(unittest.TestCase):
    def test_bright_level_follows_the_programs_rule(self):
        ramp = np.arange(1000, dtype=np.float32)
        # L = 998 (position 998 of 1000); 700 samples above 0.3 L; position 685 of those.
        self.assertEqual(pd.bright_level(ramp), np.float32(985.0))
        few = np.zeros(100, np.float32)
        few[-3:] = 5.0  # under 16 samples above 0.3 L: L itself
        self.assertEqual(pd.bright_level(few), np.float32(5.0))
        self.assertEqual(pd.bright_level(np.array([np.nan, np.inf], np.float32)), np.float32(1.0))
        self.assertEqual(pd.bright_level(np.zeros(50, np.float32)), np.float32(1e-6))
        with_nan = np.concatenate([ramp, np.full(10, np.nan, np.float32)])
        self.assertEqual(pd.bright_level(with_nan), np.float32(985.0))

    def test_luminance_weights(self):
        planes = np.stack([np.full((2, 2), v, np.float32) for v in (1.0, 0.0, 0.0)])
        self.assertAlmostEqual(float(pd.luminance(planes)[0, 0]), 0.2126, places=6)
        planes = np.ones((3, 2, 2), np.float32)
        self.assertAlmostEqual(float(pd.luminance(planes)[0, 0]), 1.0, places=6)

    def test_input_is_divided_by_the_stacks_level_and_padded_by_repeating_the_edges(self):
        s = pd.make_sample(3, 1, 0, SIZE, frames=6)
        level = pd.bright_level(pd.luminance(s["stack"]))
        self.assertEqual(np.float32(s["level"]), level)
        p = pd.PAD
        x, y = s["x"], s["y"]
        self.assertEqual(x.shape, (3, SIZE + 2 * p, SIZE + 2 * p))
        self.assertEqual(x.dtype, np.float32)
        np.testing.assert_array_equal(x[:, p:-p, p:-p], s["stack"] / level)
        np.testing.assert_array_equal(y[:, p:-p, p:-p], s["truth"] / level)  # the truth by the same level
        for a in (x, y):
            np.testing.assert_array_equal(a[:, :p, p:-p], np.repeat(a[:, p:p + 1, p:-p], p, axis=1))
            np.testing.assert_array_equal(a[:, p:-p, -p:], np.repeat(a[:, p:-p, -p - 1:-p], p, axis=2))
            np.testing.assert_array_equal(a[:, :p, :p], np.broadcast_to(a[:, p:p + 1, p:p + 1], (3, p, p)))
        # An odd side is rounded up to a multiple of 4 with the edge repeated too.
        odd = pd.network_input(np.ones((3, 30, 29), np.float32), 2.0)
        self.assertEqual(odd.shape, (3, 32 + 32, 32 + 32))
        self.assertTrue(np.all(odd == 0.5))
        self.assertEqual(pd.network_input(np.full((3, 4, 4), np.nan, np.float32), 1.0).max(), 0.0)


class Jpeg(unittest.TestCase):
    def test_the_round_trip_halves_the_chroma_resolution_and_keeps_the_luma(self):
        cols = np.arange(64) % 2 == 0
        grey = np.where(cols, 200, 60).astype(np.uint8)[None, :, None].repeat(64, 0).repeat(3, 2)
        # Alternating colours of nearly equal luma: only chroma changes from column to column.
        red, green = np.array([230, 90, 110]), np.array([80, 150, 140])
        colour = np.where(cols[None, :, None], red, green).astype(np.uint8).repeat(64, 0)

        def chroma_swing(img):
            f = img.astype(np.float64)
            cr = 0.5 * f[..., 0] - 0.4187 * f[..., 1] - 0.0813 * f[..., 2]
            return np.abs(np.diff(cr[8:-8, 8:-8], axis=1)).mean()

        def full_chroma(img, q):
            buf = io.BytesIO()
            Image.fromarray(img, "RGB").save(buf, format="JPEG", quality=q, subsampling=0)
            return np.asarray(Image.open(io.BytesIO(buf.getvalue())).convert("RGB"))

        for q in (50, 85):
            with self.subTest(quality=q):
                luma_swing = np.abs(np.diff(pd.jpeg_420(grey, q)[8:-8, 8:-8, 1].astype(float), axis=1)).mean()
                self.assertGreater(luma_swing, 0.5 * 140)  # 1 px luma detail survives
                self.assertLess(chroma_swing(pd.jpeg_420(colour, q)), 0.15 * chroma_swing(colour))
                self.assertGreater(chroma_swing(full_chroma(colour, q)), 0.4 * chroma_swing(colour))
        # A 2 x 2 block of one colour per chroma sample survives 4:2:0 far better.
        blocks = np.where(((np.arange(64) // 2) % 2 == 0)[None, :, None], red, green).astype(np.uint8).repeat(64, 0)
        self.assertGreater(chroma_swing(pd.jpeg_420(blocks, 85)), 3 * chroma_swing(pd.jpeg_420(colour, 85)))


class Samples(unittest.TestCase):
    def test_samples_are_seeded(self):
        a = pd.make_sample(5, 1, 2, SIZE, frames=5)
        b = pd.make_sample(5, 1, 2, SIZE, frames=5)
        c = pd.make_sample(5, 1, 3, SIZE, frames=5)
        np.testing.assert_array_equal(a["x"], b["x"])
        np.testing.assert_array_equal(a["y"], b["y"])
        self.assertEqual(a["info"], b["info"])
        self.assertFalse(np.array_equal(a["x"], c["x"]))

    def test_every_kind_is_drawn_and_fits_the_canvas(self):
        rng = pd.rng_for(1, 0, 0)
        for kind in pd.KINDS:
            truth, points, info = pd.scene_truth(rng, 80, kind)
            self.assertEqual(truth.shape, (3, 80, 80))
            self.assertEqual(points.shape, (3, 80 * pd.OVERSAMPLE, 80 * pd.OVERSAMPLE))
            np.testing.assert_allclose(truth, points.reshape(3, 80, 4, 80, 4).mean(axis=(2, 4)))
            self.assertGreaterEqual(2 * info["radius"], pd.DIAMETER[0])
            self.assertLessEqual(2 * info["radius"], pd.DIAMETER[1])
            # Nothing but sky on the canvas's outer 6 px.
            edge = np.concatenate([truth[:, :6].ravel(), truth[:, -6:].ravel(), truth[:, :, :6].ravel(),
                                   truth[:, :, -6:].ravel()])
            self.assertLess(edge.max(), 0.04)
            self.assertGreater(truth.max(), 0.3)

    def test_a_still_noiseless_frame_is_the_scene_blurred_and_pixel_integrated(self):
        rng = pd.rng_for(2, 0, 0)
        truth, points, _ = pd.scene_truth(rng, SIZE, "mars")
        spec, freq = pd._camera_spectrum(points, SIZE)
        still = pd._frames_from_spectrum(spec, freq, SIZE, np.zeros((1, 2)), np.array([0.0]))[0]
        # No shift, no blur: the pixel average, up to the spectrum beyond 1 cycle per pixel.
        self.assertLess(np.abs(still - truth).mean(), 0.01 * truth.max())
        moved = pd._frames_from_spectrum(spec, freq, SIZE, np.array([[1.0, -2.0]]), np.array([0.0]))[0]
        np.testing.assert_allclose(moved, np.roll(still, (-2, 1), axis=(1, 2)), atol=1e-4)
        blurred = pd._frames_from_spectrum(spec, freq, SIZE, np.zeros((1, 2)), np.array([1.5]))[0]
        self.assertAlmostEqual(blurred.sum() / still.sum(), 1.0, places=4)
        self.assertLess(np.abs(np.diff(blurred, axis=2)).sum(), 0.8 * np.abs(np.diff(still, axis=2)).sum())

    def test_more_frames_leave_less_noise_and_the_stack_sits_on_the_truth(self):
        few = pd.make_sample(7, 1, 1, SIZE, frames=8)
        many = pd.make_sample(7, 1, 1, SIZE, frames=48)
        most = pd.make_sample(7, 1, 1, SIZE, frames=256)
        # The same scene: the stacks close in on the many-frame limit.
        far = np.abs(few["stack"] - most["stack"]).mean()
        self.assertLess(np.abs(many["stack"] - most["stack"]).mean(), 0.6 * far)
        self.assertGreater(far, 0.0)
        for s in (few, many):
            # Re-centred on the mean of the frames' centroids: within a small
            # fraction of a pixel of the truth's place.
            self.assertLess(np.hypot(*s["info"]["residual_offset"]), 0.5)
            lum_s, lum_t = pd.luminance(s["stack"]), pd.luminance(s["truth"])
            ys, xs = np.mgrid[0:SIZE, 0:SIZE]
            ws, wt = np.clip(lum_s - 0.1, 0, None), np.clip(lum_t - 0.1, 0, None)
            self.assertLess(abs((ws * xs).sum() / ws.sum() - (wt * xs).sum() / wt.sum()), 0.5)
            self.assertLess(abs((ws * ys).sum() / ws.sum() - (wt * ys).sum() / wt.sum()), 0.5)
            # The stack is softer than the truth.
            self.assertLess(np.abs(np.diff(lum_s, axis=1)).sum(), np.abs(np.diff(lum_t, axis=1)).sum())

    def test_shift_bicubic_moves_by_whole_and_half_pixels(self):
        a = np.random.default_rng(1).random((1, 12, 12))
        np.testing.assert_allclose(pd.shift_bicubic(a, 0, 0), a, atol=1e-12)
        np.testing.assert_allclose(pd.shift_bicubic(a, 2, 1)[:, 1:, 2:], a[:, :-1, :-2], atol=1e-12)
        ramp = np.tile(np.arange(12.0), (1, 12, 1))
        np.testing.assert_allclose(pd.shift_bicubic(ramp, 0.5, 0)[:, :, 3:-3], ramp[:, :, 3:-3] - 0.5, atol=1e-12)


class Training(unittest.TestCase):
    def args(self, out, epochs=1, extra=()):
        return train.parser().parse_args(
            ["--model", "phone_planet", "--out", out, "--epochs", str(epochs), "--steps", "2", "--batch", "2",
             "--threads", "2", "--seed", "4", "--phone-size", "32", "--phone-cache-scenes", "3",
             "--phone-eval-scenes", "2", "--phone-workers", "2", *extra])

    def test_the_cache_and_its_batches_are_seeded(self):
        with tempfile.TemporaryDirectory() as d:
            x, y = pd.cached_stacks(d, 4, 1, 3, 32, workers=2, log=lambda m: None)
            self.assertEqual(x.shape, (3, 3, 64, 64))
            np.testing.assert_allclose(x[1].astype(np.float32), pd.make_sample(4, 1, 1, 32)["x"], atol=2e-3)
            again = pd.cached_stacks(d, 4, 1, 3, 32, workers=2, log=self.fail)  # read back, not made
            np.testing.assert_array_equal(again[0], x)
            b1 = pd.cached_batch((x, y), 4, 0, 5)
            np.testing.assert_array_equal(b1[0], pd.cached_batch((x, y), 4, 0, 5)[0])
            self.assertEqual(b1[0].shape, (5, 3, 64, 64))
            self.assertEqual(b1[0].dtype, np.float32)
            self.assertFalse(np.array_equal(b1[0], pd.cached_batch((x, y), 4, 1, 5)[0]))
        sq = np.arange(9).reshape(1, 3, 3)
        variants = {pd.dihedral(sq, k).tobytes() for k in range(8)}
        self.assertEqual(len(variants), 8)

    def test_loss_is_l1_over_three_planes_inside_the_padding(self):
        model = train.nlmodel.make_model("MODEL_PHONE_PLANET")
        rng = np.random.default_rng(2)
        x = rng.random((2, 3, 48, 48)).astype(np.float32)
        y = rng.random((2, 3, 48, 48)).astype(np.float32)
        with torch.no_grad():
            base = float(train.phone_loss(model, x, y))
            y2 = y.copy()
            y2[:, :, :16] += 5.0  # padding only
            self.assertEqual(float(train.phone_loss(model, x, y2)), base)
            out = model(torch.from_numpy(x))[:, :, 16:-16, 16:-16]
            want = torch.from_numpy(y)[:, :, 16:-16, 16:-16]
            self.assertAlmostEqual(base, float((out - want).abs().mean()), places=6)

    def test_the_edge_colour_term_counts_only_colour_added_on_the_limb_zone(self):
        model = train.nlmodel.make_model("MODEL_PHONE_PLANET")
        with torch.no_grad():
            model.last_layer().weight.zero_()
            model.last_layer().bias.zero_()  # answers its input
        yy, xx = np.mgrid[0:48, 0:48]
        r = np.hypot(xx - 24, yy - 24)
        disc = np.clip(1.2 - r / 8.0, 0, 1).astype(np.float32)  # a soft disc: a limb zone of some width
        x = np.stack([disc * 1.0, disc * 0.6, disc * 0.4])[None]
        y = x.copy()
        with torch.no_grad():
            self.assertEqual(float(train.phone_loss(model, x, y, 5.0)), 0.0)  # the input adds no colour
            zone = train.phone_edge_zone(torch.from_numpy(x))
            self.assertGreater(float(zone.sum()), 20)
            self.assertEqual(float(zone[0, 0, 24, 24]), 0.0)  # the bright centre is not the edge
            grey = train.phone_edge_colour(torch.ones(1, 3, 2, 2))
            self.assertLess(float(grey.max()), 1e-5)
            # Less colour than the input on the edge costs nothing beyond L1.
            paler = x.copy()
            paler[:, 0] = paler[:, 1]
            bias = torch.from_numpy(x - paler)[:, :, 16:-16, 16:-16]
            self.assertAlmostEqual(float(train.phone_loss(model, paler, x, 5.0)),
                                   float(bias.abs().mean()), places=6)
            # An answer redder than its input on the edge pays for it; one
            # greyer than its input does not.
            for shift, costs in ((0.05, True), (-0.05, False)):
                model.last_layer().bias.copy_(torch.tensor([-shift, 0.0, shift]))  # answer = input - network
                extra = float(train.phone_loss(model, x, y, 5.0)) - float(train.phone_loss(model, x, y, 0.0))
                self.assertEqual(extra > 1e-4, costs, shift)

    def test_a_short_run_writes_a_three_plane_model_its_golden_pair_and_record(self):
        import json
        import nlmodel
        with tempfile.TemporaryDirectory() as d:
            args = self.args(d)
            fresh, _, _ = train.fresh(args)
            self.assertTrue(torch.all(fresh.last_layer().weight == 0))
            model, state = train.train(args)
            record = train.finish(args, model, state)
            with open(os.path.join(d, "phone_planet.nlun"), "rb") as f:
                data = f.read()
            self.assertEqual(len(data), 1151852)
            inp, out = nlmodel.read_golden(os.path.join(d, "phone_planet.golden.bin"))
            self.assertEqual((inp.shape[0], out.shape[0]), (3, 3))
            with open(os.path.join(d, "phone_planet.json")) as f:
                self.assertEqual(json.load(f), json.loads(json.dumps(record)))
            self.assertEqual(record["model"], "MODEL_PHONE_PLANET")
            self.assertIn("JPEG 4:2:0", record["data_recipe"])
            self.assertEqual(record["held_out"]["scenes"], 2)
            self.assertIn("passes", record["held_out"])


class HeldOut(unittest.TestCase):
    def test_a_model_that_changes_nothing_gains_nothing_and_fails(self):
        with tempfile.TemporaryDirectory() as d:
            model, _, _ = train.fresh(Training.args(self, d))
        scores = evaluate.evaluate_phone(model, scenes=2, size=SIZE)
        self.assertEqual(len(scores["per_scene"]), 2)
        for row in scores["per_scene"]:
            self.assertEqual(row["gain_db"], 0.0)
            self.assertGreater(row["psnr_stack"], 15.0)
        self.assertFalse(scores["passes"])

    def test_ring_lift_removal_as_the_stage_does_it(self):
        camera = np.zeros((3, 20, 20), np.float32)
        answer = camera + np.array([0.1, -0.1, 0.0], np.float32)[:, None, None]
        answer[:, 8:12, 8:12] += 1.0  # inside the ring: not measured
        out = evaluate.ring_lift_removed(answer, camera)
        np.testing.assert_allclose(out[0], np.maximum(answer[0] - 0.1, 0), atol=1e-7)
        np.testing.assert_array_equal(out[1:], answer[1:])  # a darker ring is left alone

    def test_a_better_answer_gains(self):
        truth = np.full((3, 8, 8), 0.5)
        stack = truth + 0.1
        self.assertAlmostEqual(evaluate.psnr(truth + 0.05, truth) - evaluate.psnr(stack, truth),
                               20 * np.log10(2), places=6)


if __name__ == "__main__":
    unittest.main()
