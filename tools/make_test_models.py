#!/usr/bin/python3
"""Builds small detection models whose answer on a synthetic picture is known exactly.

Each model follows the engine's model contract: input "image", float32 [1, 3, S, S], RGB planes with
values 0..255; output "816", float32 [1, N, 7], one row per candidate box (centre x, centre y, width,
height, score, face score, plate score) in pixels of the input.

The graph looks for solid patches of a few pure colours. For every colour it outputs one row: the
bounding box of the pixels of that colour (exact for one axis-aligned rectangle per colour), with fixed
scores when the colour is present and zero scores when it is not:

  colour   (R, G, B)       kind    score at 1280   score at 640
  red      (255, 0, 0)     face    0.90            0.80
  blue     (0, 0, 255)     plate   0.85            0.75
  magenta  (255, 0, 255)   face    0.70            0.65
  green    (0, 255, 0)     face    0.50            0.45   (under the still-image threshold)

A model directory `<name>.mlmodelc` holds `model.onnx` and `metadata.json` ({"inputSize": S}); an
archive `<name>.zip` holds that directory.

Usage:
  make_test_models.py resources DIR      Hazeon_640.zip and Hazeon_1280.zip in DIR
  make_test_models.py fixtures DIR       model directories and archive sets for the tests
"""

import io
import json
import os
import sys
import zipfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# name, indicator weights on (R, G, B), indicator threshold, kind, score at 1280, score at 640
COLOURS = [
    ("red", (1, -1, -1), 200, "face", 0.90, 0.80),
    ("blue", (-1, -1, 1), 200, "plate", 0.85, 0.75),
    ("magenta", (1, -1, 1), 450, "face", 0.70, 0.65),
    ("green", (-1, 1, -1), 200, "face", 0.50, 0.45),
]
# The indicator of a colour reaches 1 at the pure colour: (w . rgb - threshold) / RAMP, clamped to [0, 1].
RAMP = 55.0
# The score of the other kind in a row, so that the kind is decided by the larger of the two.
OTHER_KIND_SCORE = 0.1

# Fixed so that the archives are the same bytes at every run.
ZIP_DATE = (2024, 1, 1, 0, 0, 0)


def build_graph(size):
    c = len(COLOURS)
    index_640 = 1 if size <= 640 else 0
    nodes, inits = [], []

    def const(name, array, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def clamp01(x, name):
        # min(x, 1) for x >= 0, from Relu alone (the importer refuses Clip with tensor bounds).
        over = node("Relu", [node("Sub", [x, const(name + "_one", 1.0)], name + "_m1")], name + "_over")
        return node("Sub", [x, over], name)

    weights = np.array([w for _, w, _, _, _, _ in COLOURS], np.float32).reshape(c, 3, 1, 1) / RAMP
    bias = np.array([-t for _, _, t, _, _, _ in COLOURS], np.float32) / RAMP
    raw = node("Conv", ["image", const("colour_w", weights), const("colour_b", bias)], "raw", kernel_shape=[1, 1])
    mask = clamp01(node("Relu", [raw], "raw_pos"), "mask")  # [1, C, S, S]

    # Which columns and which rows hold any pixel of the colour.
    ones_col = const("ones_col", np.ones((c, 1, size, 1)))
    ones_row = const("ones_row", np.ones((c, 1, 1, size)))
    col_sum = node("Conv", [mask, ones_col], "col_sum", kernel_shape=[size, 1], group=c)  # [1, C, 1, S]
    row_sum = node("Conv", [mask, ones_row], "row_sum", kernel_shape=[1, size], group=c)  # [1, C, S, 1]
    cols = clamp01(col_sum, "cols")
    rows = clamp01(row_sum, "rows")

    ramp = np.arange(size, dtype=np.float32) + 0.5
    width = node("Conv", [cols, ones_row], "width", kernel_shape=[1, size], group=c)  # [1, C, 1, 1]
    height = node("Conv", [rows, ones_col], "height", kernel_shape=[size, 1], group=c)
    sum_x = node("Conv", [cols, const("ramp_x", np.tile(ramp, (c, 1)).reshape(c, 1, 1, size))], "sum_x",
                 kernel_shape=[1, size], group=c)
    sum_y = node("Conv", [rows, const("ramp_y", np.tile(ramp, (c, 1)).reshape(c, 1, size, 1))], "sum_y",
                 kernel_shape=[size, 1], group=c)

    present = clamp01(width, "present")
    # An absent colour divides by 1 instead of 0, so its row holds no NaN.
    absent = node("Relu", [node("Sub", [const("one", 1.0), width], "one_minus_w")], "absent")
    centre_x = node("Div", [sum_x, node("Add", [width, absent], "den_x")], "centre_x")
    absent_y = node("Relu", [node("Sub", [const("one_y", 1.0), height], "one_minus_h")], "absent_y")
    centre_y = node("Div", [sum_y, node("Add", [height, absent_y], "den_y")], "centre_y")

    def per_colour(values):
        return np.array(values, np.float32).reshape(1, c, 1, 1)

    scores = [row[4 + index_640] for row in COLOURS]
    face = [s if row[3] == "face" else OTHER_KIND_SCORE for s, row in zip(scores, COLOURS)]
    plate = [s if row[3] == "plate" else OTHER_KIND_SCORE for s, row in zip(scores, COLOURS)]
    score = node("Mul", [present, const("score_k", per_colour(scores))], "score")
    face_score = node("Mul", [present, const("face_k", per_colour(face))], "face_score")
    plate_score = node("Mul", [present, const("plate_k", per_colour(plate))], "plate_score")

    columns = [centre_x, centre_y, width, height, score, face_score, plate_score]
    table = node("Concat", columns, "table", axis=2)  # [1, C, 7, 1]
    node("Reshape", [table, const("out_shape", [1, c, 7], np.int64)], "816")

    graph = helper.make_graph(
        nodes, "colour_patches_%d" % size,
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("816", TensorProto.FLOAT, [1, c, 7])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="make_test_models")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model.SerializeToString()


def model_files(name, size, metadata_size=None):
    """The files of the compiled model directory `<name>.mlmodelc`, as (relative path, bytes)."""
    meta = json.dumps({"inputSize": metadata_size or size}).encode() + b"\n"
    return [(name + ".mlmodelc/model.onnx", build_graph(size)), (name + ".mlmodelc/metadata.json", meta)]


def write_zip(path, files, dir_mode=0o755):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        dirs = sorted({os.path.dirname(p) + "/" for p, _ in files if os.path.dirname(p)})
        for d in dirs:
            info = zipfile.ZipInfo(d, ZIP_DATE)
            info.external_attr = ((0o40000 | dir_mode) << 16) | 0x10
            archive.writestr(info, b"")
        for p, data in files:
            info = zipfile.ZipInfo(p, ZIP_DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            archive.writestr(info, data)
    with open(path, "wb") as f:
        f.write(buffer.getvalue())


def write_dir(root, files):
    for p, data in files:
        target = os.path.join(root, p)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)


def resources(out):
    for name, size in (("Hazeon_640", 640), ("Hazeon_1280", 1280)):
        write_zip(os.path.join(out, name + ".zip"), model_files(name, size))


def fixtures(out):
    good_640 = model_files("Hazeon_640", 640)
    good_1280 = model_files("Hazeon_1280", 1280)
    # Model directories, to be loaded without an archive.
    write_dir(os.path.join(out, "models"), good_640 + good_1280)
    write_dir(os.path.join(out, "models", "mismatch"), model_files("Hazeon_640", 640, metadata_size=1280))
    write_dir(os.path.join(out, "models", "no_graph"), [("Hazeon_640.mlmodelc/metadata.json", b'{"inputSize": 640}\n')])
    write_dir(os.path.join(out, "models", "no_metadata"), [good_640[0]])
    write_dir(os.path.join(out, "models", "bad_graph"), [("Hazeon_640.mlmodelc/model.onnx", b"not a graph"), good_640[1]])

    # Sets of bundle resources, one folder per case.
    bundles = os.path.join(out, "bundles")
    write_zip(os.path.join(bundles, "good", "Hazeon_640.zip"), good_640)
    write_zip(os.path.join(bundles, "good", "Hazeon_1280.zip"), good_1280)
    write_zip(os.path.join(bundles, "missing_640", "Hazeon_1280.zip"), good_1280)
    with open(os.path.join(bundles, "good", "Hazeon_640.zip"), "rb") as f:
        whole = f.read()
    # Cut in the middle of the graph's data: the extraction fails part way.
    os.makedirs(os.path.join(bundles, "corrupt_640"), exist_ok=True)
    with open(os.path.join(bundles, "corrupt_640", "Hazeon_640.zip"), "wb") as f:
        f.write(whole[: len(whole) // 2])
    write_zip(os.path.join(bundles, "corrupt_640", "Hazeon_1280.zip"), good_1280)
    write_zip(os.path.join(bundles, "no_model_1280", "Hazeon_640.zip"), good_640)
    write_zip(os.path.join(bundles, "no_model_1280", "Hazeon_1280.zip"), [("Hazeon_1280/readme.txt", b"no model here\n")])
    # Model folders that the archive makes read-only, as some packers do: Info-ZIP
    # extracts them cleanly, and so must every later load over the earlier copy.
    write_zip(os.path.join(bundles, "read_only_folders", "Hazeon_640.zip"), good_640, dir_mode=0o555)
    write_zip(os.path.join(bundles, "read_only_folders", "Hazeon_1280.zip"), good_1280, dir_mode=0o555)
    # The 640 archive holds a model made for 1280 pixels: it loads, and every
    # prediction the 640 road asks of it fails, which the SDK prints.
    write_zip(os.path.join(bundles, "1280_model_in_640", "Hazeon_640.zip"), model_files("Hazeon_640", 1280))
    write_zip(os.path.join(bundles, "1280_model_in_640", "Hazeon_1280.zip"), good_1280)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("resources", "fixtures"):
        sys.stderr.write(__doc__)
        return 2
    {"resources": resources, "fixtures": fixtures}[argv[1]](argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
