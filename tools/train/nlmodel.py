"""The learned models as torch modules, and their packed byte images.

The modules evaluate exactly what the program's network evaluation does:
3x3 convolutions with zero padding and a ReLU that turns NaN into 0 in the
U-Net; edge-repeat padding and a ReLU that keeps NaN in the plain chain;
2x2 mean pooling; nearest-neighbour upsampling; the upsampled planes come
before the skip planes when they are joined; the U-Net's output is its input
minus the network (residual), the chain's output is the network itself.

Byte images ("NLDN" chain, "NLUN" U-Net): the four magic bytes, a
little-endian u32 layer count, then per layer u32 in, u32 out, in*out*9 f32
weights (element ((o*in + i)*3 + ky)*3 + kx, which is torch's
Conv2d.weight[o, i, ky, kx] flattened) and out f32 biases.

Golden pairs ("NLGD", data/models/<stem>.golden.bin): magic, u32 input
planes, u32 output planes, u32 width, u32 height, then the input planes and
the expected output planes as row-major little-endian f32.
"""
import struct

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

DENOISE_SHAPE = [(1, 32), (32, 32), (32, 32), (32, 32), (32, 32), (32, 1)]
UNET_A_SHAPE = [(1, 32), (32, 32), (32, 64), (64, 64), (64, 64), (64, 64),
                (128, 64), (64, 64), (96, 32), (32, 32), (32, 1)]
UNET_B_SHAPE = [(3, 32)] + UNET_A_SHAPE[1:10] + [(32, 3)]

# The packed slots: file in data/models/, format, shape, exact size.
SLOTS = {
    "MODEL_DENOISE": ("denoise.nldn", b"NLDN", DENOISE_SHAPE, 150460),
    "MODEL_UNET": ("unet.nlun", b"NLUN", UNET_A_SHAPE, 1147236),
    "MODEL_SINGLE_FRAME": ("single_frame.nlun", b"NLUN", UNET_A_SHAPE, 1147236),
    "MODEL_DEBLUR": ("deblur.nlun", b"NLUN", UNET_A_SHAPE, 1147236),
    "MODEL_DEBLUR_SMALL": ("deblur_small.nlun", b"NLUN", UNET_A_SHAPE, 1147236),
    "MODEL_PHONE_PLANET": ("phone_planet.nlun", b"NLUN", UNET_B_SHAPE, 1151852),
}


def image_size(shape):
    return 8 + sum(8 + i * o * 36 + o * 4 for i, o in shape)


def _relu_zero_nan(x):
    # max(v, 0) with NaN -> 0, as the U-Net's evaluation does.
    return torch.where(x > 0, x, torch.zeros_like(x))


class UNet(nn.Module):
    """The 11-layer U-Net; `shape` is a list of (in, out) per layer."""

    def __init__(self, shape=UNET_A_SHAPE):
        super().__init__()
        self.shape = list(shape)
        self.convs = nn.ModuleList(nn.Conv2d(i, o, 3, padding=1) for i, o in self.shape)

    def net(self, x):
        c = self.convs
        a = _relu_zero_nan(c[0](x))
        s0 = _relu_zero_nan(c[1](a))
        e = _relu_zero_nan(c[2](F.avg_pool2d(s0, 2)))
        s1 = _relu_zero_nan(c[3](e))
        f = _relu_zero_nan(c[4](F.avg_pool2d(s1, 2)))
        b = _relu_zero_nan(c[5](f))
        u = torch.cat([F.interpolate(b, scale_factor=2, mode="nearest"), s1], dim=1)
        g = _relu_zero_nan(c[6](u))
        d = _relu_zero_nan(c[7](g))
        u = torch.cat([F.interpolate(d, scale_factor=2, mode="nearest"), s0], dim=1)
        k = _relu_zero_nan(c[8](u))
        m = _relu_zero_nan(c[9](k))
        return c[10](m)

    def forward(self, x):
        n = self.net(x)
        k = min(x.shape[1], n.shape[1])
        return x[:, :k] - n[:, :k]

    def last_layer(self):
        return self.convs[-1]


class Chain(nn.Module):
    """The plain chain: edge-repeat padding, ReLU after every layer but the last."""

    def __init__(self, shape=DENOISE_SHAPE):
        super().__init__()
        self.shape = list(shape)
        self.convs = nn.ModuleList(nn.Conv2d(i, o, 3, padding=0) for i, o in self.shape)

    def forward(self, x):
        for n, conv in enumerate(self.convs):
            x = conv(F.pad(x, (1, 1, 1, 1), mode="replicate"))
            if n + 1 < len(self.convs):
                x = torch.relu(x)
        return x

    def last_layer(self):
        return self.convs[-1]


def make_model(slot):
    _, magic, shape, _ = SLOTS[slot]
    return Chain(shape) if magic == b"NLDN" else UNet(shape)


def to_bytes(model):
    magic = b"NLDN" if isinstance(model, Chain) else b"NLUN"
    parts = [magic, struct.pack("<I", len(model.convs))]
    for conv in model.convs:
        o, i = conv.weight.shape[0], conv.weight.shape[1]
        parts.append(struct.pack("<II", i, o))
        parts.append(conv.weight.detach().to(torch.float32).cpu().numpy().astype("<f4").tobytes())
        parts.append(conv.bias.detach().to(torch.float32).cpu().numpy().astype("<f4").tobytes())
    return b"".join(parts)


def from_bytes(data):
    """A module from a byte image; raises ValueError on a malformed image."""
    magic = bytes(data[:4])
    if magic not in (b"NLDN", b"NLUN") or len(data) < 8:
        raise ValueError("not a model image")
    (count,) = struct.unpack_from("<I", data, 4)
    pos, shape, blobs = 8, [], []
    for _ in range(count):
        i, o = struct.unpack_from("<II", data, pos)
        pos += 8
        w = np.frombuffer(data, "<f4", i * o * 9, pos).reshape(o, i, 3, 3)
        pos += i * o * 36
        b = np.frombuffer(data, "<f4", o, pos)
        pos += o * 4
        shape.append((i, o))
        blobs.append((w, b))
    model = Chain(shape) if magic == b"NLDN" else UNet(shape)
    with torch.no_grad():
        for conv, (w, b) in zip(model.convs, blobs):
            conv.weight.copy_(torch.from_numpy(w.copy()))
            conv.bias.copy_(torch.from_numpy(b.copy()))
    return model


def export(model, path, slot=None):
    data = to_bytes(model)
    if slot is not None and len(data) != SLOTS[slot][3]:
        raise ValueError(f"{slot} takes {SLOTS[slot][3]} bytes, the model gives {len(data)}")
    with open(path, "wb") as f:
        f.write(data)
    return data


def seeded_random(slot, seed):
    """A model of the slot's shape with seeded random weights (tests only:
    random weights are never packed)."""
    g = torch.Generator().manual_seed(seed)
    model = make_model(slot)
    with torch.no_grad():
        for conv in model.convs:
            fan_in = conv.weight.shape[1] * 9
            conv.weight.copy_(torch.randn(conv.weight.shape, generator=g) * (2.0 / fan_in) ** 0.5)
            conv.bias.copy_(torch.randn(conv.bias.shape, generator=g) * 0.05)
    return model


def write_golden(path, inp, out):
    """inp, out: float32 arrays of (planes, height, width)."""
    inp = np.ascontiguousarray(inp, dtype="<f4")
    out = np.ascontiguousarray(out, dtype="<f4")
    assert inp.shape[1:] == out.shape[1:]
    with open(path, "wb") as f:
        f.write(b"NLGD" + struct.pack("<IIII", inp.shape[0], out.shape[0], inp.shape[2], inp.shape[1]))
        f.write(inp.tobytes())
        f.write(out.tobytes())


def read_golden(path):
    data = open(path, "rb").read()
    if data[:4] != b"NLGD":
        raise ValueError("not a golden pair")
    pin, pout, w, h = struct.unpack_from("<IIII", data, 4)
    n_in, n_out = pin * w * h, pout * w * h
    if len(data) != 20 + 4 * (n_in + n_out):
        raise ValueError("golden pair of the wrong size")
    inp = np.frombuffer(data, "<f4", n_in, 20).reshape(pin, h, w)
    out = np.frombuffer(data, "<f4", n_out, 20 + 4 * n_in).reshape(pout, h, w)
    return inp, out


def evaluate(model, inp):
    """The model on (planes, h, w) float32 input, in float32 on the CPU."""
    with torch.no_grad():
        x = torch.from_numpy(np.ascontiguousarray(inp, dtype=np.float32))[None]
        return model(x)[0].numpy()


def golden_pair(model, seed, size=64):
    """A seeded size x size input for the model and the model's output for it."""
    g = torch.Generator().manual_seed(seed)
    planes = model.convs[0].weight.shape[1]
    inp = (torch.randn((planes, size, size), generator=g)).numpy().astype(np.float32)
    return inp, evaluate(model, inp)
