"""The plate detector network and its training targets.

A small centre-point detector: a light backbone of depthwise-separable blocks down to
1/32 of the input, a top-down path back to 1/8, and a head that predicts at every
8-pixel cell a plate-centre logit, the centre's offset inside the cell and the box's
log-size. It holds only convolutions, ReLU, nearest-neighbour upsampling and additions,
so that OpenCV's dnn module runs the exported graph.
"""

import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

STRIDE = 8
HEAD_CHANNELS = 5  # centre logit, offset x, offset y, log width, log height


class ConvBN(nn.Sequential):
    def __init__(self, cin, cout, k, stride=1, groups=1):
        super().__init__(nn.Conv2d(cin, cout, k, stride, k // 2, groups=groups, bias=False),
                         nn.BatchNorm2d(cout))


class SepBlock(nn.Module):
    """Depthwise k x k then pointwise 1 x 1; residual when the shape is kept."""

    def __init__(self, cin, cout, k=3, stride=1):
        super().__init__()
        self.dw = ConvBN(cin, cin, k, stride, groups=cin)
        self.pw = ConvBN(cin, cout, 1)
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        y = self.pw(self.dw(x))
        if self.residual:
            y = y + x
        return F.relu(y)


class PlateNet(nn.Module):
    def __init__(self, widths=(16, 32, 64, 160, 256), fpn=64):
        super().__init__()
        c1, c2, c3, c4, c5 = widths
        self.stem = ConvBN(3, c1, 3, 2)
        self.s4 = nn.Sequential(SepBlock(c1, c2, 3, 2), SepBlock(c2, c2, 3))
        self.s8 = nn.Sequential(SepBlock(c2, c3, 3, 2), SepBlock(c3, c3, 3), SepBlock(c3, c3, 3))
        self.s16 = nn.Sequential(SepBlock(c3, c4, 3, 2), SepBlock(c4, c4, 3), SepBlock(c4, c4, 3))
        self.s32 = nn.Sequential(SepBlock(c4, c5, 3, 2), SepBlock(c5, c5, 3), SepBlock(c5, c5, 3))
        self.lat32 = ConvBN(c5, fpn, 1)
        self.lat16 = ConvBN(c4, fpn, 1)
        self.lat8 = ConvBN(c3, fpn, 1)
        self.top16 = SepBlock(fpn, fpn, 3)
        self.top8 = SepBlock(fpn, fpn, 3)
        self.head = SepBlock(fpn, fpn, 3)
        self.out = nn.Conv2d(fpn, HEAD_CHANNELS, 1)
        nn.init.constant_(self.out.bias, 0.0)
        with torch.no_grad():
            self.out.bias[0] = -math.log((1 - 0.01) / 0.01)  # start with few centres

    def forward(self, x):
        """x: RGB in 0..1, [N, 3, H, W] with H and W multiples of 32."""
        x = F.relu(self.stem(x))
        x = self.s4(x)
        f8 = self.s8(x)
        f16 = self.s16(f8)
        f32 = self.s32(f16)
        p = F.relu(self.lat32(f32))
        p = F.interpolate(p, scale_factor=2, mode="nearest") + self.lat16(f16)
        p = self.top16(p)
        p = F.interpolate(p, scale_factor=2, mode="nearest") + self.lat8(f8)
        p = self.top8(p)
        return self.out(self.head(p))


def parameter_count(model):
    return sum(p.numel() for p in model.parameters())


def make_targets(boxes_list, out_h, out_w, ignore_list=None):
    """Centre heatmap, regression targets, their weights and the heatmap's mask for a batch.

    boxes_list: per image an array of x0 y0 x1 y1 in input pixels; ignore_list: per
    image boxes where the heatmap learns nothing (plates nobody labelled), or None.
    Each plate puts an elliptic Gaussian on the heatmap (peak 1 at the cell that holds
    its centre); the cells near the peak learn the box as well, so that the box of a
    neighbouring cell that wins a close call is still right.
    """
    n = len(boxes_list)
    heat = np.zeros((n, 1, out_h, out_w), np.float32)
    reg = np.zeros((n, 4, out_h, out_w), np.float32)
    reg_w = np.zeros((n, 1, out_h, out_w), np.float32)
    keep = np.ones((n, 1, out_h, out_w), np.float32)
    for i, boxes in enumerate(ignore_list or []):
        for x0, y0, x1, y1 in np.asarray(boxes, np.float32).reshape(-1, 4):
            # Every cell whose centre region touches the box.
            c0, r0 = max(0, int(math.floor(x0 / STRIDE))), max(0, int(math.floor(y0 / STRIDE)))
            c1, r1 = min(out_w, int(math.ceil(x1 / STRIDE))), min(out_h, int(math.ceil(y1 / STRIDE)))
            keep[i, 0, r0:r1, c0:c1] = 0.0
    ys, xs = np.mgrid[0:out_h, 0:out_w].astype(np.float32)
    for i, boxes in enumerate(boxes_list):
        # Larger plates first, so that a small plate's targets win where they touch.
        order = np.argsort(-(boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])) if len(boxes) else []
        for j in order:
            x0, y0, x1, y1 = boxes[j]
            bw, bh = max(x1 - x0, 1.0), max(y1 - y0, 1.0)
            cx, cy = (x0 + x1) / 2 / STRIDE, (y0 + y1) / 2 / STRIDE
            gx, gy = min(int(cx), out_w - 1), min(int(cy), out_h - 1)
            sx = max(0.5, 0.54 * bw / STRIDE / 6)
            sy = max(0.5, 0.54 * bh / STRIDE / 6)
            g = np.exp(-((xs - gx) ** 2) / (2 * sx * sx) - ((ys - gy) ** 2) / (2 * sy * sy))
            heat[i, 0] = np.maximum(heat[i, 0], g)
            heat[i, 0, gy, gx] = 1.0
            near = g > 0.5
            near[gy, gx] = True
            reg[i, 0][near] = cx - xs[near]
            reg[i, 1][near] = cy - ys[near]
            reg[i, 2][near] = math.log(bw / STRIDE)
            reg[i, 3][near] = math.log(bh / STRIDE)
            reg_w[i, 0][near] = g[near]
            reg_w[i, 0, gy, gx] = 1.0
    return torch.from_numpy(heat), torch.from_numpy(reg), torch.from_numpy(reg_w), torch.from_numpy(keep)


def detection_loss(out, heat, reg, reg_w, keep=None):
    """Focal loss on the centre heatmap plus L1 on offsets and log-sizes.

    keep (optional, same shape as heat) is 0 where background must not be learnt.
    """
    logit = out[:, :1]
    p = torch.sigmoid(logit).clamp(1e-4, 1 - 1e-4)
    pos = heat.eq(1).float()
    neg = 1 - pos
    if keep is not None:
        neg = neg * keep
    pos_loss = -torch.log(p) * (1 - p) ** 2 * pos
    neg_loss = -torch.log(1 - p) * p ** 2 * (1 - heat) ** 4 * neg
    num = pos.sum().clamp(min=1.0)
    heat_loss = (pos_loss.sum() + neg_loss.sum()) / num
    wsum = reg_w.sum().clamp(min=1.0)
    off_loss = (F.l1_loss(out[:, 1:3], reg[:, 0:2], reduction="none") * reg_w).sum() / wsum
    size_loss = (F.l1_loss(out[:, 3:5], reg[:, 2:4], reduction="none") * reg_w).sum() / wsum
    return heat_loss + off_loss + size_loss, (heat_loss.item(), off_loss.item(), size_loss.item())


def decode_rows(out):
    """Rows (cx, cy, w, h, score) in input pixels for every cell of a head output [1, 5, H, W]."""
    _, _, h, w = out.shape
    ys, xs = torch.meshgrid(torch.arange(h, dtype=out.dtype), torch.arange(w, dtype=out.dtype), indexing="ij")
    cx = (xs + out[0, 1]) * STRIDE
    cy = (ys + out[0, 2]) * STRIDE
    bw = torch.exp(out[0, 3]) * STRIDE
    bh = torch.exp(out[0, 4]) * STRIDE
    score = torch.sigmoid(out[0, 0])
    return torch.stack([cx, cy, bw, bh, score], -1).reshape(-1, 5)


def _fold(conv, bn):
    w = conv.weight.detach().double()
    b = conv.bias.detach().double() if conv.bias is not None else torch.zeros(w.shape[0], dtype=torch.float64)
    if bn is not None:
        scale = bn.weight.detach().double() / torch.sqrt(bn.running_var.double() + bn.eps)
        w = w * scale[:, None, None, None]
        b = (b - bn.running_mean.double()) * scale + bn.bias.detach().double()
    return w, b


def folded_weights(model):
    """Convolution weights with batch normalisation folded in, as float32 arrays.

    The stem also takes over the 1/255 scaling of the input, so the exported graph
    reads pixel values 0..255 as they are.
    """
    out = {}
    for name, module in model.named_modules():
        if isinstance(module, ConvBN):
            w, b = _fold(module[0], module[1])
        elif isinstance(module, nn.Conv2d) and name == "out":
            w, b = _fold(module, None)
        else:
            continue
        if name == "stem":
            w = w / 255.0
        out[name + ".w"] = w.float().numpy()
        out[name + ".b"] = b.float().numpy()
    return out
