#!/usr/bin/python3
"""Chooses the logit offset of the face scores of each graph.

    /usr/bin/python3 tools/models/calibrate_faces.py data/faces-dev [--resources resources]

The engine keeps still-image rows above the fixed score 0.6. The face views' scores
are already shifted so that each view alone sits near precision 0.9; merged, the two
graphs sit higher (the union is cleaner than either view, since a face missed by one
is found by the other). This tool runs both graphs of the given archives once over a
folder of labelled face photos, then tries an extra offset d_S added to the face
logits of each graph (score' = sigmoid(logit(score) + d_S)) and reports, for every
pair, recall and precision of the still-image road (tools/evaluate.py's rule). It
prints the pair with the most recall at precision >= --precision, which build_models.py
then folds into the graphs. Only face rows are shifted; plate rows stay as they are.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tools"))

import evaluate  # noqa: E402


def shifted(rows: np.ndarray, offset: float) -> np.ndarray:
    """Face rows with their scores moved by `offset` on the logit scale."""
    out = rows.copy()
    s = np.clip(out[:, 4], 1e-7, 1 - 1e-7)
    s = 1.0 / (1.0 + np.exp(-(np.log(s / (1 - s)) + offset)))
    out[:, 4] = s
    out[:, 5] = s
    return out


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("folder")
    p.add_argument("--resources", default=str(ROOT / "resources"))
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--precision", type=float, default=0.90)
    p.add_argument("--min-size", type=float, default=20.0)
    p.add_argument("--offsets", default="-1.0,0.3,0.05", help="first,last,step of the offsets tried per graph")
    args = p.parse_args(argv)

    import cv2

    lo, hi, step = (float(v) for v in args.offsets.split(","))
    offsets = np.round(np.arange(lo, hi + step / 2, step), 3)
    cached = []
    with tempfile.TemporaryDirectory() as tmp:
        ns = argparse.Namespace(model_640=None, model_1280=None, models=None, resources=args.resources)
        detector = evaluate.GraphDetector(evaluate.model_graphs(ns, Path(tmp)), args.threads)
        for image_path in sorted(Path(args.folder).glob("*.jpg")):
            bgr = cv2.imread(str(image_path), cv2.IMREAD_COLOR)
            outputs, _ = detector.raw(bgr[:, :, ::-1])
            # Rows that no offset tried can lift over 0.6 are dropped now.
            floor = 1.0 / (1.0 + np.exp(-(np.log(0.6 / 0.4) - hi)))
            faces = {size: rows[(rows[:, 5] > rows[:, 6]) & (rows[:, 4] > floor)] for size, rows in outputs.items()}
            truth = evaluate.read_boxes(image_path.with_suffix(".txt"))
            ignored = evaluate.read_boxes(image_path.parent / "ignore" / (image_path.stem + ".txt"))
            cached.append((faces, bgr.shape[1], bgr.shape[0], truth, ignored))

    results = {}
    for d640 in offsets:
        for d1280 in offsets:
            tally = evaluate.Tally()
            for faces, w, h, truth, ignored in cached:
                outputs = {640: shifted(faces[640], d640), 1280: shifted(faces[1280], d1280)}
                found = [d for d in evaluate.detections_from_rows(outputs, w, h, evaluate.STRONG_THRESHOLD)
                         if d["type"] == "face"]
                tally.add(found, truth, ignored, args.min_size, 0.3)
            results[(float(d640), float(d1280))] = tally

    def line(key, tally):
        buckets = ", ".join(f"{label} {hit}/{n}" for label, (hit, n) in tally.buckets.items() if n)
        return (f"d640 {key[0]:+.2f} d1280 {key[1]:+.2f}: recall {tally.recall():.3f} ({tally.tp}/{tally.objects}), "
                f"precision {tally.precision():.3f} ({tally.fp} false); {buckets}")

    same = [(k, t) for k, t in results.items() if k[0] == k[1]]
    print("one offset for both graphs:")
    for k, t in same:
        print("  " + line(k, t))
    ok = [(k, t) for k, t in results.items() if t.precision() >= args.precision]
    if not ok:
        print(f"no offsets reach precision {args.precision}")
        return 1
    print(f"per offset of the 1280 graph, the 640 offset with the most recall at precision >= {args.precision}:")
    for d1280 in offsets:
        column = [kt for kt in ok if kt[0][1] == float(d1280)]
        if column:
            print("  " + line(*max(column, key=lambda kt: (kt[1].tp, -kt[1].fp, -kt[0][0]))))
    best_same = max((kt for kt in ok if kt[0][0] == kt[0][1]), key=lambda kt: (kt[1].tp, -kt[1].fp, kt[0][0]),
                    default=None)
    best = max(ok, key=lambda kt: (kt[1].tp, -kt[1].fp, -abs(kt[0][0] - kt[0][1])))
    if best_same:
        print("best single offset: " + line(*best_same))
    print("best pair:          " + line(*best))
    return 0


if __name__ == "__main__":
    sys.exit(main())
