"""The face branch of the shipped graphs, rewritten from the BlazeFace "back" network.

The npm package ships the network as a 256 x 256 NHWC graph with four raw heads
(scores and box regressors of a 16 x 16 and an 8 x 8 anchor grid). This module
copies its convolutional body into a graph of our own interface:

- input "image": float32 [1, 3, S, S], RGB, pixel values 0..255;
- output: float32 [1, N, 7] rows (centre x, centre y, width, height, score,
  face score, plate score = 0), positions in pixels of the input.

The body is fully convolutional, so it runs at any input size divisible by 32;
the two places where the original graph is tied to 256 (zero channels appended by
ConstantOfShape + Concat) become 1 x 1 convolutions, and the anchors are decoded
inside the graph for the grid of the actual size.

A branch is a list of views. Each view runs the body on the input shrunk by an
integer factor (average pooling, so larger faces fall into the network's range),
optionally averaged with a horizontally mirrored copy of the body (kernels flipped,
which reaches the same result as flipping the image, without a reversing Slice).

Only operators that OpenCV 4.6's ONNX importer accepts are used: Conv, Relu, Add,
MaxPool, AveragePool, Concat, Sigmoid, Transpose, Reshape, and Mul/Add by a scalar.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 12

# Anchor layout of the "back" network: (stride, anchors per cell, score head, box head).
_LEVELS = (
    (16, 2, "conv2d_33", "conv2d_35"),
    (32, 6, "conv2d_34", "conv2d_36"),
)
_HEADS = {head for level in _LEVELS for head in level[2:]}
_REGRESSORS_PER_ANCHOR = 16  # box (4) + six key points (12)


@dataclass(frozen=True)
class View:
    """One pass of the network: input shrunk by `shrink` (and vertically by `shrink * squeeze`),
    optionally averaged with its mirror."""

    shrink: int = 1
    mirrored: bool = False
    squeeze: int = 1
    # Added to the view's logits: views differ in how sure they are for the same precision,
    # and the engine keeps rows above one fixed score.
    logit_shift: float = 0.0

    @property
    def factors(self):
        """(horizontal, vertical) shrink factors."""
        return self.shrink, self.shrink * self.squeeze

    @property
    def tag(self):
        return f"{self.shrink}" + (f"x{self.squeeze}" if self.squeeze != 1 else "") + ("m" if self.mirrored else "")


@dataclass(frozen=True)
class Calibration:
    """How the network's raw answer becomes a row.

    The network's boxes are squares centred on the nose; `width`, `height` (factors of
    that square's side) and `rise` (centre moved up by this fraction of the side) turn
    them into boxes of the whole face, forehead included.
    """

    width: float = 1.0
    height: float = 1.0
    rise: float = 0.0


def _attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def _layer(name: str) -> str:
    """'StatefulPartitionedCall/functional_1/conv2d_35/BiasAdd:0' -> 'conv2d_35'."""
    parts = name.split("/")
    return parts[2] if len(parts) > 2 else name


class _Body:
    """The convolutional body of the source network, from the first convolution to the heads."""

    def __init__(self, source: onnx.ModelProto):
        graph = source.graph
        self.weights = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
        nodes = list(graph.node)
        if nodes[0].op_type != "Transpose":
            raise ValueError("unexpected face network: it does not start with the NHWC transpose")
        self.input = nodes[0].output[0]
        consts = {n.output[0]: n for n in nodes if n.op_type == "ConstantOfShape"}
        self.nodes = []
        self.heads = {}
        for node in nodes[1:]:
            if node.op_type in ("ConstantOfShape", "Transpose", "Reshape"):
                continue  # size-bound constants and the NHWC output plumbing
            if node.op_type == "Concat":
                padded = [i for i in node.input if i in consts]
                if len(padded) != 1 or node.input[0] in consts:
                    raise ValueError("unexpected Concat in the face network")
                self.nodes.append(("channel_pad", node.input[0], node.output[0]))
                continue
            if node.op_type == "Conv" and _layer(node.output[0]) in _HEADS:
                self.heads[_layer(node.output[0])] = node
                continue
            self.nodes.append(("node", node))
        if set(self.heads) != _HEADS:
            raise ValueError("the face network's heads were not found")


def _flip(w: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(w[..., ::-1])


class _Emitter:
    """Collects nodes and initializers of the graph under construction."""

    def __init__(self):
        self.nodes = []
        self.initializers = {}

    def const(self, name: str, value: np.ndarray) -> str:
        if name not in self.initializers:
            self.initializers[name] = numpy_helper.from_array(np.ascontiguousarray(value, dtype=np.float32), name)
        return name

    def const_int64(self, name: str, values) -> str:
        if name not in self.initializers:
            self.initializers[name] = numpy_helper.from_array(np.asarray(values, np.int64), name)
        return name

    def add(self, op, inputs, output, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output


def _emit_body(e: _Emitter, body: _Body, image: str, prefix: str, mirrored: bool) -> dict:
    """Emits one copy of the body reading `image` (normalised NCHW); returns the head inputs."""
    names = {body.input: image}
    channels = {image: 3}
    tag = "m" if mirrored else "o"

    def weight(name):
        w = body.weights[name]
        if mirrored and w.ndim == 4:
            return e.const(f"face/{tag}/{name}", _flip(w))
        return e.const(f"face/{name}", w)

    for entry in body.nodes:
        if entry[0] == "channel_pad":
            _, src, dst = entry
            c = channels[names[src]]
            # Appending c zero channels: a 1 x 1 convolution with [identity; zeros] weights.
            w = np.zeros((2 * c, c, 1, 1), np.float32)
            w[np.arange(c), np.arange(c), 0, 0] = 1.0
            out = e.add("Conv", [names[src], e.const(f"face/pad{c}", w)], f"{prefix}/{_layer(dst)}/pad",
                        kernel_shape=[1, 1])
            names[dst] = out
            channels[out] = 2 * c
            continue
        node = entry[1]
        attrs = _attrs(node)
        inputs = [names[i] if i in names else weight(i) for i in node.input]
        out = f"{prefix}/{_layer(node.output[0])}/{node.op_type}"
        if mirrored and "pads" in attrs:
            top, left, bottom, right = attrs["pads"]
            attrs["pads"] = [top, right, bottom, left]
        e.add(node.op_type, inputs, out, **attrs)
        names[node.output[0]] = out
        if node.op_type == "Conv":
            group = attrs.get("group", 1)
            channels[out] = body.weights[node.input[1]].shape[0] if group == 1 else channels[inputs[0]]
        else:
            channels[out] = channels[names[node.input[0]]]
    return {head: names[node.input[0]] for head, node in body.heads.items()}


def _emit_level(e: _Emitter, body: _Body, features: list, level, size: int, view: View, prefix: str,
                calibration: Calibration) -> str:
    """Decodes one anchor grid of one view into rows [1, cells * anchors, 7].

    `features` holds (feature tensor, mirrored) for the copies to average. Both head
    convolutions are linear, so averaging the copies' heads is one convolution over
    the concatenated features.
    """
    stride, anchors, score_head, box_head = level
    ws = body.weights[body.heads[score_head].input[1]][:, :, 0, 0]
    bs = body.weights[body.heads[score_head].input[2]]
    wb = body.weights[body.heads[box_head].input[1]][:, :, 0, 0]
    bb = body.weights[body.heads[box_head].input[2]]
    k = len(features)
    cin = ws.shape[1]
    fx, fy = view.factors

    # Boxes: per anchor (dx, dy, w, h) in pixels of the full input; mirrored copies negate dx.
    w_box = np.zeros((4 * anchors, k * cin), np.float32)
    b_box = np.zeros(4 * anchors, np.float32)
    w_score = np.zeros((anchors, k * cin), np.float32)
    b_score = np.zeros(anchors, np.float32)
    for a in range(anchors):
        for j in range(4):
            row = a * _REGRESSORS_PER_ANCHOR + j
            for c, (_, mirrored) in enumerate(features):
                sign = -1.0 if (mirrored and j == 0) else 1.0
                scale = float(fx if j % 2 == 0 else fy)
                w_box[4 * a + j, c * cin:(c + 1) * cin] = sign * scale * wb[row] / k
                b_box[4 * a + j] += sign * scale * bb[row] / k
        for c in range(k):
            w_score[a, c * cin:(c + 1) * cin] = ws[a] / k
        b_score[a] = bs[a] + view.logit_shift
        # Box shape: the centre rises by a fraction of the side; width and height scale.
        dy, side_w, side_h = 4 * a + 1, 4 * a + 2, 4 * a + 3
        w_box[dy] -= calibration.rise * w_box[side_w] * fy / fx
        b_box[dy] -= calibration.rise * b_box[side_w] * fy / fx
        w_box[side_w] *= calibration.width
        b_box[side_w] *= calibration.width
        w_box[side_h] *= calibration.height
        b_box[side_h] *= calibration.height

    feats = [f for f, _ in features]
    x = feats[0] if k == 1 else e.add("Concat", feats, f"{prefix}/s{stride}/features", axis=1)
    box = e.add("Conv", [x, e.const(f"{prefix}/s{stride}/box_w", w_box[:, :, None, None]),
                         e.const(f"{prefix}/s{stride}/box_b", b_box)], f"{prefix}/s{stride}/box", kernel_shape=[1, 1])
    logit = e.add("Conv", [x, e.const(f"{prefix}/s{stride}/score_w", w_score[:, :, None, None]),
                           e.const(f"{prefix}/s{stride}/score_b", b_score)], f"{prefix}/s{stride}/logit",
                  kernel_shape=[1, 1])
    score = e.add("Sigmoid", [logit], f"{prefix}/s{stride}/score")

    # Arrange (box, score) per anchor as (cx, cy, w, h, score, face score, 0) and add the anchor centres.
    arrange = np.zeros((7 * anchors, 5 * anchors), np.float32)
    for a in range(anchors):
        for j in range(4):
            arrange[7 * a + j, 4 * a + j] = 1.0
        arrange[7 * a + 4, 4 * anchors + a] = 1.0
        arrange[7 * a + 5, 4 * anchors + a] = 1.0
    n_columns, n_rows = size // (stride * fx), size // (stride * fy)
    xs = (np.arange(n_columns, dtype=np.float32) + 0.5) * stride * fx
    ys = (np.arange(n_rows, dtype=np.float32) + 0.5) * stride * fy
    offset = np.zeros((1, 7 * anchors, n_rows, n_columns), np.float32)
    for a in range(anchors):
        offset[0, 7 * a + 0, :, :] = xs[None, :]
        offset[0, 7 * a + 1, :, :] = ys[:, None]
    both = e.add("Concat", [box, score], f"{prefix}/s{stride}/box_score", axis=1)
    rows = e.add("Conv", [both, e.const(f"face/arrange{anchors}", arrange[:, :, None, None])],
                 f"{prefix}/s{stride}/rows_nchw", kernel_shape=[1, 1])
    rows = e.add("Add", [rows, e.const(f"{prefix}/s{stride}/anchors", offset)], f"{prefix}/s{stride}/rows_anchored")
    rows = e.add("Transpose", [rows], f"{prefix}/s{stride}/rows_nhwc", perm=[0, 2, 3, 1])
    return e.add("Reshape", [rows, e.const_int64(f"face/rows_shape", [1, -1, 7])], f"{prefix}/s{stride}/rows")


def face_rows(e: _Emitter, source: onnx.ModelProto, image: str, size: int, views,
              calibration: Calibration = Calibration()) -> str:
    """Emits the face branch reading `image` ([1, 3, size, size], 0..255); returns its rows tensor."""
    if size % 32:
        raise ValueError("the input size must be a multiple of 32")
    body = _Body(source)
    # x / 127.5 - 1, as the network was trained.
    scaled = e.add("Mul", [image, e.const("face/norm_scale", np.array(1.0 / 127.5, np.float32))], "face/scaled")
    normalised = e.add("Add", [scaled, e.const("face/norm_shift", np.array(-1.0, np.float32))], "face/normalised")
    pooled = {(1, 1): normalised}
    outputs = []
    for view in views:
        fx, fy = view.factors
        if size % fx or size % fy or (size // fx) % 32 or (size // fy) % 32:
            raise ValueError(f"input size {size} cannot be shrunk by {view.factors}")
        if view.factors not in pooled:
            pooled[view.factors] = e.add("AveragePool", [normalised], f"face/pool{fx}x{fy}",
                                         kernel_shape=[fy, fx], strides=[fy, fx])
        x = pooled[view.factors]
        prefix = f"face/v{view.tag}"
        copies = [(_emit_body(e, body, x, prefix + "/o", False), False)]
        if view.mirrored:
            copies.append((_emit_body(e, body, x, prefix + "/m", True), True))
        for level in _LEVELS:
            feats = [(heads[level[2]], mirrored) for heads, mirrored in copies]
            outputs.append(_emit_level(e, body, feats, level, size, view, prefix, calibration))
    if len(outputs) == 1:
        return outputs[0]
    return e.add("Concat", outputs, "face/rows", axis=1)


def build_face_model(source: onnx.ModelProto, size: int, views, calibration: Calibration = Calibration(),
                     output: str = "816") -> onnx.ModelProto:
    """A stand-alone face-only model of the shipped interface."""
    e = _Emitter()
    rows = face_rows(e, source, "image", size, views, calibration)
    e.add("Identity", [rows], output)
    graph = helper.make_graph(
        e.nodes, f"hazeon_face_{size}",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, None, 7])],
        list(e.initializers.values()))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="hazeon-tools")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model
