"""Builds the plate branch as an ONNX graph for OpenCV's dnn module.

Input "image": float32 [1, 3, S, S], RGB, pixel values 0..255. Output rows float32
[1, M, 7] with M = (S / 8)^2: centre x, centre y, width, height (input pixels), score,
face score (always 0), plate score (= score). Everything, including the box decoding,
happens inside the graph, with operators that OpenCV 4.6 imports: Conv, Relu, Add,
Resize (nearest, constant scales), Sigmoid, Exp, Concat, Reshape, Transpose.

    /usr/bin/python3 tools/models/plates/export_plate.py --size 640 --out plate640.onnx
"""

import argparse
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_WEIGHTS = os.path.join(HERE, "plate_weights.npz")
STRIDE = 8
OPSET = 11
# The views each shipped graph runs. A plate close to the camera (half the frame wide or
# more) is beyond the network's reach at full size; the 640 graph also looks at half size,
# where it is within reach. The 1280 graph needs no half-size view: for a photo that fills
# both canvases it would see what the 640 graph's full-size view sees, and still images and
# key frames run both graphs.
SHRINKS = {640: (1, 2), 1280: (1,)}


class _Graph:
    def __init__(self, weights, prefix):
        self.w = weights
        self.prefix = prefix
        self.nodes = []
        self.inits = []
        self.count = 0
        self._layer_consts = {}

    def name(self, hint):
        self.count += 1
        return f"{self.prefix}{hint}_{self.count}"

    def const(self, hint, array):
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), n))
        return n

    def layer_const(self, key):
        """A trained weight tensor, stored once however many views use it."""
        if key not in self._layer_consts:
            self._layer_consts[key] = self.const(key.replace(".", "_"), self.w[key].astype(np.float32))
        return self._layer_consts[key]

    def conv(self, x, layer, stride=1, groups=1, w=None, b=None):
        k = (self.w[layer + ".w"] if w is None else w).shape[-1]
        w = self.layer_const(layer + ".w") if w is None else self.const(layer + "_w", w.astype(np.float32))
        b = self.layer_const(layer + ".b") if b is None else self.const(layer + "_b", b.astype(np.float32))
        out = self.name(layer.replace(".", "_"))
        self.nodes.append(helper.make_node(
            "Conv", [x, w, b], [out], kernel_shape=[k, k], strides=[stride, stride], pads=[k // 2] * 4, group=groups))
        return out

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def relu(self, x):
        return self.op("Relu", [x])

    def sep_block(self, x, layer, stride=1):
        dw_w = self.w[layer + ".dw.w"]
        cin = dw_w.shape[0]
        y = self.conv(x, layer + ".dw", stride=stride, groups=cin)
        y = self.conv(y, layer + ".pw")
        cout = self.w[layer + ".pw.w"].shape[0]
        if stride == 1 and cin == cout:
            y = self.op("Add", [y, x])
        return self.relu(y)

    def upsample2(self, x):
        roi = self.const("roi", np.zeros(0, np.float32))
        scales = self.const("scales", np.array([1, 1, 2, 2], np.float32))
        return self.op("Resize", [x, roi, scales], mode="nearest", coordinate_transformation_mode="asymmetric",
                       nearest_mode="floor")


def load_weights(path=DEFAULT_WEIGHTS):
    with np.load(path) as data:
        return {k: data[k] for k in data.files}


def _stage_blocks(weights, stage):
    i = 0
    while f"{stage}.{i}.dw.w" in weights:
        i += 1
    return i


def add_plate_branch(graph, image, size, weights, shrink=1):
    """Adds the plate branch to `graph` (reading `image`); returns the name of its rows.

    With shrink > 1 the network looks at the input shrunk by that factor (average
    pooling), so that plates too large for its reach at full size fall into it; the
    rows are still in pixels of the input: (S / 8 / shrink)^2 of them.
    """
    if size % (32 * shrink) != 0:
        raise ValueError("input size must be a multiple of 32 times the shrink factor")
    g = graph
    if shrink > 1:
        image = g.op("AveragePool", [image], kernel_shape=[shrink, shrink], strides=[shrink, shrink])
    x = g.relu(g.conv(image, "stem", stride=2))
    feats = {}
    for stage in ("s4", "s8", "s16", "s32"):
        for i in range(_stage_blocks(weights, stage)):
            x = g.sep_block(x, f"{stage}.{i}", stride=2 if i == 0 else 1)
        feats[stage] = x
    p = g.relu(g.conv(feats["s32"], "lat32"))
    p = g.op("Add", [g.upsample2(p), g.conv(feats["s16"], "lat16")])
    p = g.sep_block(p, "top16")
    p = g.op("Add", [g.upsample2(p), g.conv(feats["s8"], "lat8")])
    p = g.sep_block(p, "top8")
    head = g.sep_block(p, "head")

    # Box decoding: each 1x1 convolution below picks and scales channels of the head.
    ow, ob = weights["out.w"][:, :, 0, 0].astype(np.float64), weights["out.b"].astype(np.float64)
    a = float(weights.get("calibration", np.array([1.0, 0.0]))[0])
    c = float(weights.get("calibration", np.array([1.0, 0.0]))[1])

    def pick(rows, scale, shift):
        w = ow[rows] * np.array(scale)[:, None]
        b = ob[rows] * np.array(scale) + np.array(shift)
        return w[:, :, None, None], b

    stride = STRIDE * shrink  # input pixels per output cell
    cells = size // stride
    w_xy, b_xy = pick([1, 2], [stride, stride], [0.0, 0.0])
    xy = g.conv(head, "decode_xy", w=w_xy, b=b_xy)
    ys, xs = np.mgrid[0:cells, 0:cells].astype(np.float32)
    grid = np.stack([xs, ys])[None] * stride
    xy = g.op("Add", [xy, g.const("grid", grid.astype(np.float32))])
    w_wh, b_wh = pick([3, 4], [1.0, 1.0], [math.log(stride)] * 2)
    wh = g.op("Exp", [g.conv(head, "decode_wh", w=w_wh, b=b_wh)])
    w_s, b_s = pick([0], [a], [c])
    score = g.op("Sigmoid", [g.conv(head, "decode_score", w=w_s, b=b_s)])
    zero = g.conv(head, "decode_zero", w=np.zeros((1, ow.shape[1], 1, 1)), b=np.zeros(1))
    table = g.op("Concat", [xy, wh, score, zero, score], axis=1)
    flat = g.op("Reshape", [table, g.const("shape", np.array([1, 7, cells * cells], np.int64))])
    return g.op("Transpose", [flat], perm=[0, 2, 1])


def build_plate_graph(size, weights_path=DEFAULT_WEIGHTS, output_name="816", shrinks=None):
    """The plate branch alone as a model: input "image" [1,3,S,S], rows [1, sum of (S/8/shrink)^2, 7],
    one view per shrink factor (default: the shipped views of that size), rows concatenated."""
    shrinks = SHRINKS.get(size, (1,)) if shrinks is None else shrinks
    weights = load_weights(weights_path)
    g = _Graph(weights, "plate_")
    views = [add_plate_branch(g, "image", size, weights, shrink) for shrink in shrinks]
    if len(views) == 1:
        g.nodes.append(helper.make_node("Identity", views, [output_name]))
    else:
        g.nodes.append(helper.make_node("Concat", views, [output_name], axis=1))
    rows = sum((size // STRIDE // shrink) ** 2 for shrink in shrinks)
    graph = helper.make_graph(
        g.nodes, "plate_detector",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, rows, 7])],
        g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="hazeon-tools")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", type=int, default=640)
    ap.add_argument("--weights", default=DEFAULT_WEIGHTS)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    onnx.save(build_plate_graph(args.size, args.weights), args.out)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
