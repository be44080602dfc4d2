import os
import struct
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import nlmodel  # noqa: E402


class ByteImages(unittest.TestCase):
    def test_every_slot_exports_its_exact_size(self):
        for slot, (_, magic, shape, size) in nlmodel.SLOTS.items():
            data = nlmodel.to_bytes(nlmodel.seeded_random(slot, 1))
            self.assertEqual(len(data), size, slot)
            self.assertEqual(data[:4], magic, slot)
        self.assertEqual(nlmodel.SLOTS["MODEL_UNET"][3], 1147236)
        self.assertEqual(nlmodel.SLOTS["MODEL_DENOISE"][3], 150460)
        self.assertEqual(nlmodel.SLOTS["MODEL_PHONE_PLANET"][3], 1151852)

    def test_weight_order_is_output_major(self):
        model = nlmodel.Chain([(2, 3)])
        with torch.no_grad():
            model.convs[0].weight.copy_(torch.arange(54, dtype=torch.float32).reshape(3, 2, 3, 3))
            model.convs[0].bias.copy_(torch.tensor([100.0, 101.0, 102.0]))
        data = nlmodel.to_bytes(model)
        self.assertEqual(struct.unpack_from("<4sIII", data), (b"NLDN", 1, 2, 3))
        w = struct.unpack_from("<54f", data, 16)
        o, i, ky, kx = 2, 1, 0, 2
        self.assertEqual(w[((o * 2 + i) * 3 + ky) * 3 + kx], float(model.convs[0].weight[o, i, ky, kx]))
        self.assertEqual(struct.unpack_from("<3f", data, 16 + 54 * 4), (100.0, 101.0, 102.0))

    def test_round_trip(self):
        model = nlmodel.seeded_random("MODEL_PHONE_PLANET", 3)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.nlun")
            data = nlmodel.export(model, path, "MODEL_PHONE_PLANET")
            back = nlmodel.from_bytes(open(path, "rb").read())
        self.assertEqual(nlmodel.to_bytes(back), data)

    def test_golden_round_trip(self):
        inp = np.arange(2 * 4 * 8, dtype=np.float32).reshape(2, 4, 8)
        out = -inp[:1]
        with tempfile.TemporaryDirectory() as d:
            p = os.path.join(d, "g.golden.bin")
            nlmodel.write_golden(p, inp, out)
            self.assertEqual(os.path.getsize(p), 20 + 4 * 3 * 32)
            a, b = nlmodel.read_golden(p)
        np.testing.assert_array_equal(a, inp)
        np.testing.assert_array_equal(b, out)


class Evaluation(unittest.TestCase):
    def test_padding_zero_in_unet_layers_edge_repeat_in_chain(self):
        ones = torch.ones((1, 1, 4, 5))
        conv = torch.nn.Conv2d(1, 1, 3, padding=1)
        with torch.no_grad():
            conv.weight.fill_(1.0)
            conv.bias.zero_()
        got = conv(ones)[0, 0]
        self.assertEqual(float(got[0, 0]), 4.0)
        self.assertEqual(float(got[0, 2]), 6.0)
        self.assertEqual(float(got[1, 2]), 9.0)
        chain = nlmodel.Chain([(1, 1)])
        with torch.no_grad():
            chain.convs[0].weight.fill_(1.0)
            chain.convs[0].bias.zero_()
        self.assertTrue(torch.all(chain(ones) == 9.0))

    def test_zero_last_layer_gives_the_input_back(self):
        model = nlmodel.seeded_random("MODEL_UNET", 5)
        with torch.no_grad():
            model.last_layer().weight.zero_()
            model.last_layer().bias.zero_()
        x = torch.randn((1, 1, 16, 12))
        self.assertTrue(torch.equal(model(x), x))

    def test_unet_relu_turns_nan_to_zero_chain_relu_keeps_it(self):
        x = torch.tensor([float("nan"), -1.0, 2.0])
        self.assertEqual(nlmodel._relu_zero_nan(x).tolist(), [0.0, 0.0, 2.0])
        self.assertTrue(torch.isnan(torch.relu(x))[0])

    def test_three_plane_unet_gives_three_planes_residual(self):
        model = nlmodel.seeded_random("MODEL_PHONE_PLANET", 2)
        x = torch.randn((1, 3, 8, 8))
        self.assertEqual(tuple(model(x).shape), (1, 3, 8, 8))
        self.assertTrue(torch.allclose(model(x), x - model.net(x)))


if __name__ == "__main__":
    unittest.main()
