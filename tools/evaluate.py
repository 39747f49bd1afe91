#!/usr/bin/python3
"""Measures the shipped detectors on a folder of annotated photographs.

The folder holds NAME.jpg and NAME.txt, one `x y w h` line per object (pixels of the
image, origin top left); an optional ignore/NAME.txt lists objects too unclear to
count. The folder annotates one class (--type, guessed from the folder's name).

Two ways to detect:
- `--sdk build/bin/hazeon`: runs `hazeon detect IMAGE --models RESOURCES` for each image
  (the SDK's own still-image road, with the archives of --resources) and reads its JSON.
  The time is that of the whole process, unpacking and loading the models included.
- otherwise: runs the two model graphs with OpenCV dnn through the same road as the
  engine: each image drawn at the top left of a black 1280 and 640 canvas (shrunk only
  when it does not fit strictly), both graphs run, rows above the threshold kept,
  suppressed per model, scaled back, merged and suppressed again. The time is that of
  the two forward passes and the decoding.

Matching: detections of the folder's class, best first, each take the unmatched
object of highest intersection over union >= --iou. Objects smaller than --min-size
(the smaller of width and height) and ignored objects count neither way: a detection
that matches one is not a false positive, and missing one is not a miss.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

import numpy as np

COVERAGE_RATE = 0.3
STRONG_THRESHOLD = 0.6
TYPES = ("face", "plate")


# --- the engine's still-image road, reproduced for OpenCV dnn -------------------------------

def fit_to_model_input(image: np.ndarray, size: int) -> np.ndarray:
    """Draws the image at the top left of a black size x size canvas, shrunk only when it does not fit."""
    import cv2

    h, w = image.shape[:2]
    canvas = np.zeros((size, size, 3), np.uint8)
    if h < size and w < size:
        canvas[:h, :w] = image
        return canvas
    s = max(w / size, h / size)
    nw, nh = min(size, round(w / s)), min(size, round(h / s))
    canvas[:nh, :nw] = cv2.resize(image, (nw, nh), interpolation=cv2.INTER_AREA)
    return canvas


def box_overlap(a, b) -> float:
    """Intersection over union of two (cx, cy, w, h) boxes; 0 when either is empty."""
    aw, ah, bw, bh = a[2], a[3], b[2], b[3]
    if aw <= 0 or ah <= 0 or bw <= 0 or bh <= 0:
        return 0.0
    iw = min(a[0] + aw / 2, b[0] + bw / 2) - max(a[0] - aw / 2, b[0] - bw / 2)
    ih = min(a[1] + ah / 2, b[1] + bh / 2) - max(a[1] - ah / 2, b[1] - bh / 2)
    inter = max(iw, 0.0) * max(ih, 0.0)
    return inter / (aw * ah + bw * bh - inter)


def non_maximum_suppression(rows):
    rows = sorted(rows, key=lambda r: -r[4])
    kept = []
    while rows:
        best = rows.pop(0)
        rows = [r for r in rows if r[2] <= 0 or r[3] <= 0 or box_overlap(best, r) < COVERAGE_RATE]
        kept.append(best)
    return kept


def scale_to_source(size: int, width: int, height: int) -> float:
    if size > width and size > height:
        return 1.0
    return max(width / size, height / size)


class GraphDetector:
    """Both model graphs run by OpenCV dnn, as the engine runs them."""

    def __init__(self, graphs: dict, threads: int):
        import cv2

        cv2.setNumThreads(threads)
        self.nets = {}
        for size, path in graphs.items():
            net = cv2.dnn.readNetFromONNX(str(path))
            self.nets[size] = net

    def raw(self, image_rgb: np.ndarray):
        """Forward pass of each graph; returns ({size: rows}, seconds)."""
        outputs = {}
        start = time.perf_counter()
        for size, net in self.nets.items():
            canvas = fit_to_model_input(image_rgb, size)
            net.setInput(canvas.transpose(2, 0, 1)[None].astype(np.float32), "image")
            outputs[size] = net.forward("816")[0]
        return outputs, time.perf_counter() - start


def detections_from_rows(outputs: dict, width: int, height: int, threshold: float):
    """Decoding, suppression per model, scaling and the merged suppression of the engine."""
    merged = []
    for size in sorted(outputs):  # the 640 model's boxes come first, as in the engine
        rows = outputs[size]
        kept = non_maximum_suppression([r for r in rows[rows[:, 4] > threshold].tolist()])
        s = scale_to_source(size, width, height)
        merged += [[r[0] * s, r[1] * s, r[2] * s, r[3] * s] + r[4:] for r in kept]
    result = []
    for r in non_maximum_suppression(merged):
        kind = "face" if r[5] > r[6] else "plate"
        result.append({"x": r[0] - r[2] / 2, "y": r[1] - r[3] / 2, "width": r[2], "height": r[3],
                       "type": kind, "confidence": max(r[5], r[6]) if kind == "face" else r[6]})
    return result


def sdk_detect(binary: str, resources: str, image: Path):
    start = time.perf_counter()
    done = subprocess.run([binary, "detect", str(image), "--models", resources], capture_output=True, text=True,
                          check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{binary} detect {image} failed: {done.stderr.strip() or done.stdout.strip()}")
    text = done.stdout
    return json.loads(text[text.index("["):]), elapsed


# --- ground truth and matching ---------------------------------------------------------------

def read_boxes(path: Path):
    if not path.exists():
        return []
    boxes = []
    for line in path.read_text().splitlines():
        parts = line.split()
        if len(parts) >= 4:
            boxes.append(tuple(float(v) for v in parts[:4]))
    return boxes


def corner_overlap(a, b) -> float:
    """Intersection over union of two (x, y, w, h) rectangles."""
    iw = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
    ih = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
    inter = max(iw, 0.0) * max(ih, 0.0)
    union = a[2] * a[3] + b[2] * b[3] - inter
    return inter / union if union > 0 else 0.0


def match(detections, counted, dont_care, iou: float):
    """Returns (true positives, false positives, matched flags of `counted`)."""
    matched = [False] * len(counted)
    used_dont_care = [False] * len(dont_care)
    tp = fp = 0
    for d in sorted(detections, key=lambda d: -d["confidence"]):
        rect = (d["x"], d["y"], d["width"], d["height"])
        best, best_iou = -1, iou
        for i, g in enumerate(counted):
            o = corner_overlap(rect, g)
            if not matched[i] and o >= best_iou:
                best, best_iou = i, o
        if best >= 0:
            matched[best] = True
            tp += 1
            continue
        # A detection of an object too small or too unclear to count is neither right nor wrong.
        if any(corner_overlap(rect, g) >= iou for g in dont_care):
            continue
        fp += 1
    return tp, fp, matched


BUCKETS = ((0, 10, "< 10 px"), (10, 20, "10-19 px"), (20, 32, "20-31 px"), (32, 64, "32-63 px"), (64, 1e9, ">= 64 px"))


class Tally:
    def __init__(self):
        self.tp = self.fp = self.objects = 0
        self.buckets = {label: [0, 0] for *_, label in BUCKETS}

    def add(self, detections, truth, ignored, min_size, iou):
        counted = [g for g in truth if min(g[2], g[3]) >= min_size]
        dont_care = [g for g in truth if min(g[2], g[3]) < min_size] + ignored
        tp, fp, _ = match(detections, counted, dont_care, iou)
        self.tp += tp
        self.fp += fp
        self.objects += len(counted)
        # Recall per size over every labelled object, whatever --min-size says.
        _, _, found = match(detections, truth, ignored, iou)
        for g, hit in zip(truth, found):
            for lo, hi, label in BUCKETS:
                if lo <= min(g[2], g[3]) < hi:
                    self.buckets[label][0] += hit
                    self.buckets[label][1] += 1

    def recall(self):
        return self.tp / self.objects if self.objects else float("nan")

    def precision(self):
        n = self.tp + self.fp
        return self.tp / n if n else float("nan")


# --- the program -----------------------------------------------------------------------------

def model_graphs(args, workdir: Path) -> dict:
    graphs = {}
    for size, override in ((640, args.model_640), (1280, args.model_1280)):
        if override:
            graphs[size] = Path(override)
            continue
        if args.models:
            graphs[size] = Path(args.models) / f"Hazeon_{size}.mlmodelc" / "model.onnx"
            continue
        archive = Path(args.resources) / f"Hazeon_{size}.zip"
        with zipfile.ZipFile(archive) as z:
            z.extractall(workdir)
        graphs[size] = workdir / f"Hazeon_{size}.mlmodelc" / "model.onnx"
    return graphs


def main(argv=None) -> int:
    root = Path(__file__).resolve().parent.parent
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("folder", help="folder of NAME.jpg + NAME.txt")
    p.add_argument("--type", choices=TYPES, help="class the folder annotates (default: from the folder's name)")
    p.add_argument("--sdk", help="path of the example program (`hazeon`); runs `hazeon detect IMAGE`")
    p.add_argument("--resources", default=str(root / "resources"), help="folder of Hazeon_640.zip and Hazeon_1280.zip")
    p.add_argument("--models", help="folder of extracted Hazeon_640.mlmodelc and Hazeon_1280.mlmodelc")
    p.add_argument("--model-640", help="a 640 graph to measure instead of the shipped one")
    p.add_argument("--model-1280", help="a 1280 graph to measure instead of the shipped one")
    p.add_argument("--only", type=int, choices=(640, 1280), help="run one graph alone (graphs only)")
    p.add_argument("--threads", type=int, default=8, help="OpenCV threads (graphs only)")
    p.add_argument("--thresholds", default=str(STRONG_THRESHOLD),
                   help="comma-separated score thresholds to report (graphs only; the engine uses 0.6)")
    p.add_argument("--iou", type=float, default=0.3)
    p.add_argument("--min-size", type=float, help="smallest object counted, pixels (default: 20 for faces, 0 for plates)")
    args = p.parse_args(argv)

    folder = Path(args.folder)
    kind = args.type or ("face" if "face" in folder.name.lower() else "plate" if "plate" in folder.name.lower() else None)
    if kind is None:
        p.error("cannot tell the folder's class from its name: give --type")
    min_size = args.min_size if args.min_size is not None else (20.0 if kind == "face" else 0.0)
    images = sorted(folder.glob("*.jpg"))
    if not images:
        p.error(f"no .jpg files in {folder}")
    thresholds = [float(t) for t in args.thresholds.split(",")] if not args.sdk else [None]

    import cv2

    tallies = {t: Tally() for t in thresholds}
    others = {t: 0 for t in thresholds}
    times = []
    with tempfile.TemporaryDirectory() as tmp:
        detector = None
        if not args.sdk:
            graphs = model_graphs(args, Path(tmp))
            if args.only:
                graphs = {args.only: graphs[args.only]}
            detector = GraphDetector(graphs, args.threads)
        for image_path in images:
            truth = read_boxes(image_path.with_suffix(".txt"))
            ignored = read_boxes(image_path.parent / "ignore" / (image_path.stem + ".txt"))
            if args.sdk:
                found, seconds = sdk_detect(args.sdk, args.resources, image_path)
                per_threshold = {None: found}
            else:
                bgr = cv2.imread(str(image_path), cv2.IMREAD_COLOR)
                if bgr is None:
                    print(f"skipping unreadable {image_path}", file=sys.stderr)
                    continue
                outputs, seconds = detector.raw(bgr[:, :, ::-1])
                h, w = bgr.shape[:2]
                per_threshold = {t: detections_from_rows(outputs, w, h, t) for t in thresholds}
            times.append(seconds)
            for t, found in per_threshold.items():
                mine = [d for d in found if d["type"] == kind]
                others[t] += len(found) - len(mine)
                tallies[t].add(mine, truth, ignored, min_size, args.iou)

    how = f"SDK {args.sdk}" if args.sdk else f"OpenCV dnn graphs {sorted(detector.nets)}, {args.threads} threads"
    print(f"{folder}: {len(times)} images, {kind}s of {min_size:g} px or more counted, IoU >= {args.iou:g}; {how}")
    for t in thresholds:
        tally = tallies[t]
        label = f"threshold {t:g}" if t is not None else "SDK"
        print(f"  {label}: {kind} recall {tally.recall():.3f} ({tally.tp}/{tally.objects}), "
              f"precision {tally.precision():.3f} ({tally.fp} false), other-class detections {others[t]}")
        print("    recall by size: " + ", ".join(
            f"{label_} {hit}/{n}" for label_, (hit, n) in tally.buckets.items() if n))
    print(f"  median time per image: {statistics.median(times) * 1000:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
