"""The held-out measures of evaluate.py on hand-made planes."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import evaluate  # noqa: E402

SIZE = 64


def star(x, y, peak, fwhm=2.5):
    return evaluate._one_star(SIZE, x, y, peak, fwhm)


class FaintStarContrast(unittest.TestCase):
    def setUp(self):
        self.sigma_e = 4.0  # sky noise, e-
        # Peaks are chosen on the drawn (splatted) profile: whole-pixel
        # centres keep the list's peak up to the blur of a single pixel.
        self.table = np.array([
            [20.0, 20.0, 0.0, 2.5],   # faint and alone: kept
            [44.0, 20.0, 0.0, 2.5],   # too bright
            [20.0, 44.0, 0.0, 2.5],   # too faint
            [3.0, 32.0, 0.0, 2.5],    # too near the border
            [44.0, 44.0, 0.0, 2.5],   # faint, but a bright neighbour sits on its ring
            [50.0, 44.0, 0.0, 2.5],   # that bright neighbour
        ])
        drawn = [6.0, 200.0, 1.0, 6.0, 6.0, 60.0]
        for row, want in zip(self.table, drawn):
            row[2] = want * self.sigma_e / star(row[0], row[1], 1.0).max()
        self.stars = sum(star(*row[:3], row[3]) for row in self.table)

    def test_only_isolated_faint_stars_inside_the_border_are_known(self):
        known = evaluate.faint_stars(self.table, self.stars, self.sigma_e, SIZE)
        self.assertEqual(known, [(20, 20, 2.5)])

    def test_contrast_is_the_core_above_the_local_sky_and_ignores_a_level_change(self):
        sky = 0.1 + 0.001 * np.arange(SIZE)[None, :] * np.ones((SIZE, 1))  # a gentle gradient
        clean = sky + 0.01 * self.stars / self.stars.max()
        known = evaluate.faint_stars(self.table, self.stars, self.sigma_e, SIZE)
        truth = evaluate.star_contrasts(clean, known)
        self.assertGreater(truth[0], 0)
        cases = [(clean, 1.0), (clean + 0.05, 1.0), (sky + 0.5 * (clean - sky), 0.5), (sky, 0.0)]
        for plane, ratio in cases:
            np.testing.assert_allclose(evaluate.star_contrasts(plane, known), ratio * truth, rtol=1e-9,
                                       atol=1e-12)

    def test_a_blur_loses_contrast(self):
        from scipy import ndimage
        known = evaluate.faint_stars(self.table, self.stars, self.sigma_e, SIZE)
        truth = evaluate.star_contrasts(self.stars, known)
        blurred = evaluate.star_contrasts(ndimage.gaussian_filter(self.stars, 1.4), known)
        self.assertLess(blurred[0] / truth[0], 0.8)


class SkyBias(unittest.TestCase):
    def setUp(self):
        rng = np.random.default_rng(4)
        self.sigma_e = 10.0
        self.stars = star(32.0, 32.0, 500.0)
        self.clean = 0.1 + self.stars / 5000.0
        self.noise = 0.02
        self.noisy = self.clean + self.noise * rng.standard_normal((SIZE, SIZE))

    def test_bias_is_the_mean_offset_on_star_free_sky_in_noise_units(self):
        free = self.stars < evaluate.STAR_FREE_SIGMAS * self.sigma_e
        resid = (self.noisy - self.clean)[free]
        sigma = 1.4826 * np.median(np.abs(resid - np.median(resid)))
        self.assertAlmostEqual(sigma / self.noise, 1.0, delta=0.05)
        cases = [(self.clean, 0.0), (self.clean + 0.2 * sigma, 0.2), (self.clean - 0.05 * sigma, -0.05)]
        for plane, want in cases:
            self.assertAlmostEqual(evaluate.sky_bias(plane, self.clean, self.noisy, self.stars, self.sigma_e),
                                   want, places=9)

    def test_changes_on_the_stars_do_not_count(self):
        plane = self.clean.copy()
        plane[self.stars >= evaluate.STAR_FREE_SIGMAS * self.sigma_e] += 1.0
        self.assertEqual(evaluate.sky_bias(plane, self.clean, self.noisy, self.stars, self.sigma_e), 0.0)

    def test_a_plane_all_star_has_no_sky_to_measure(self):
        covered = np.full((SIZE, SIZE), 100.0)
        self.assertTrue(np.isnan(evaluate.sky_bias(self.clean, self.clean, self.noisy, covered, self.sigma_e)))


if __name__ == "__main__":
    unittest.main()
