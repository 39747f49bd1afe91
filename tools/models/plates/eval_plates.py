"""Measures the exported plate branch with OpenCV's dnn module.

    /usr/bin/python3 tools/models/plates/eval_plates.py [--weights W.npz] [--data DIR] [--time]

Prints recall and precision at IoU >= 0.3 for several score thresholds, for the 640
graph alone, the 1280 graph alone and both merged as still-image detection merges
them; with --time also the median forward time at 640 and 1280 on 8 and 2 threads.
"""

import argparse
import os
import sys
import tempfile
import time

import cv2
import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import plateeval  # noqa: E402
import platedata  # noqa: E402
from export_plate import DEFAULT_WEIGHTS, build_plate_graph  # noqa: E402


def load_net(size, weights):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, f"plate{size}.onnx")
        onnx.save(build_plate_graph(size, weights), path)
        return cv2.dnn.readNetFromONNX(path)


def dnn_rows(nets):
    def rows(canvas, size):
        blob = canvas.transpose(2, 0, 1)[None].astype(np.float32)
        nets[size].setInput(blob)
        return nets[size].forward()[0]
    return rows


def forward_ms(net, size, threads, runs=30):
    cv2.setNumThreads(threads)
    blob = np.random.RandomState(0).randint(0, 256, (1, 3, size, size)).astype(np.float32)
    for _ in range(3):
        net.setInput(blob)
        net.forward()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        net.setInput(blob)
        net.forward()
        times.append((time.perf_counter() - t) * 1000)
    return float(np.median(times))


def main():
    ap = argparse.ArgumentParser(description="measure the plate branch with OpenCV dnn")
    ap.add_argument("--weights", default=DEFAULT_WEIGHTS)
    ap.add_argument("--data", default=os.path.join(platedata.DATA, "plates-dev"))
    ap.add_argument("--held-back", action="store_true",
                    help="measure on the photos of plates-train held back from training instead")
    ap.add_argument("--time", action="store_true", help="also measure the forward time")
    ap.add_argument("--runs", type=int, default=30)
    args = ap.parse_args()

    if args.held_back:
        _, items = platedata.split_train_val(platedata.labelled_photos(os.path.join(platedata.DATA, "plates-train")))
        name = "plates-train (held back)"
    else:
        items = platedata.labelled_photos(args.data)
        name = args.data
    nets = {s: load_net(s, args.weights) for s in (640, 1280)}
    cv2.setNumThreads(8)
    print(f"{name}: {len(items)} photos, {sum(len(b) for _, b in items)} plates")
    for label, sizes in (("640", (640,)), ("1280", (1280,)), ("640+1280", (640, 1280))):
        res = plateeval.evaluate(dnn_rows(nets), items, sizes=sizes)
        print(f"{label:>9}: " + plateeval.format_table(res))
    if args.time:
        for size in (640, 1280):
            for threads in (8, 2):
                print(f"forward {size}, {threads} threads: median {forward_ms(nets[size], size, threads, args.runs):.1f} ms")


if __name__ == "__main__":
    main()
