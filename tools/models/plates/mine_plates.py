"""Collects the false detections of trained plate weights on the training photos.

    /usr/bin/python3 tools/models/plates/mine_plates.py --weights plate_weights.npz --out mined.json

Runs the weights through both graphs as still-image detection does (640 and 1280
canvas, suppression per graph and merged) over the photos of data/plates-train used
for training (never the held-back ones), and keeps every detection above --min-score
that overlaps no labelled plate (IoU < --max-iou): headlights, lettering, badges,
grilles. The next training stage centres samples on these regions.

With --scales the photos are also mined enlarged or shrunk (a plate-like badge that
scores low at one size may score high at another); each region keeps the scale at which
it was found, so that the next stage sees it at that size. With --backgrounds the
plate-free pictures of platedata's background packages are mined too (each scaled as the
sample maker reads it, then by --background-scales): every detection there is false.

The labels of plates-train mark some but not all plates of crowded scenes. A
confident detection shaped like a plate (--unlabelled-score, width 2..6.5 times the
height) is more likely an unlabelled plate than a mistake; it is kept as "ignore":
training neither rewards nor punishes the network there.
"""

import argparse
import json
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import plateeval  # noqa: E402
import platedata  # noqa: E402
from eval_plates import dnn_rows, load_net  # noqa: E402

PLATE_ASPECT = (2.0, 6.5)


def looks_like_plate(box, score, unlabelled_score):
    w, h = box[2] - box[0], box[3] - box[1]
    return score > unlabelled_score and PLATE_ASPECT[0] <= w / max(h, 1e-6) <= PLATE_ASPECT[1]


def seen_scale(width, height, scale):
    """Canvas pixels per photo pixel on the 640 canvas for a photo enlarged by `scale`."""
    w, h = width * scale, height * scale
    return scale / (max(w / 640, h / 640) if w >= 640 or h >= 640 else 1.0)


def mine(rows_of_canvas, photos, min_score, max_iou, unlabelled_score, scales=(1.0,), read=None, key=None):
    """{photo key: {"negatives": [[x0, y0, x1, y1, score, seen scale]...], "ignore": [...]}}.

    Boxes are in pixels of the photo as `read` returns it; the seen scale is canvas
    pixels per photo pixel where the region was found (the 640 canvas)."""
    out = {}
    for path, gt in photos:
        img = read(path) if read else cv2.cvtColor(cv2.imread(path, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
        h, w = img.shape[:2]
        entry = {"negatives": [], "ignore": []}
        for scale in scales:
            scaled = img if scale == 1.0 else cv2.resize(
                img, (max(8, round(w * scale)), max(8, round(h * scale))),
                interpolation=cv2.INTER_AREA if scale < 1 else cv2.INTER_LINEAR)
            boxes, scores = plateeval.detect(rows_of_canvas, scaled, (640, 1280), min_score)
            boxes = boxes / scale
            ious = plateeval.iou_matrix(boxes, np.asarray(gt, np.float64).reshape(-1, 4))
            for i in range(len(boxes)):
                if ious.shape[1] and ious[i].max() >= max_iou:
                    continue
                item = [round(float(v), 1) for v in boxes[i]] + [round(float(scores[i]), 3),
                                                                  round(seen_scale(w, h, scale), 3)]
                kind = "ignore" if looks_like_plate(boxes[i], scores[i], unlabelled_score) else "negatives"
                entry[kind].append(item)
        if entry["negatives"] or entry["ignore"]:
            out[key(path) if key else os.path.basename(path)] = entry
    return out


def main():
    ap = argparse.ArgumentParser(description="mine false plate detections on the training photos")
    ap.add_argument("--weights", required=True, help="calibrated plate weights (.npz)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--min-score", type=float, default=0.3)
    ap.add_argument("--max-iou", type=float, default=0.1)
    ap.add_argument("--unlabelled-score", type=float, default=0.8)
    ap.add_argument("--scales", default="1", help="comma-separated factors the training photos are mined at")
    ap.add_argument("--backgrounds", action="store_true", help="mine the plate-free background pictures too")
    ap.add_argument("--background-scales", default="0.5,1,2")
    args = ap.parse_args()

    photos, _ = platedata.split_train_val(platedata.labelled_photos(os.path.join(platedata.DATA, "plates-train")))
    nets = {s: load_net(s, args.weights) for s in (640, 1280)}
    cv2.setNumThreads(4)
    scales = [float(v) for v in args.scales.split(",")]
    mined = mine(dnn_rows(nets), photos, args.min_score, args.max_iou, args.unlabelled_score, scales)
    neg = sum(len(e["negatives"]) for e in mined.values())
    ign = sum(len(e["ignore"]) for e in mined.values())
    print(f"{len(photos)} photos at scales {args.scales}: {neg} false detections in {len(mined)} photos, "
          f"{ign} plate-like ones left unlabelled (ignored)")
    if args.backgrounds:
        maker = platedata.SampleMaker(photos=[])
        empty = np.zeros((0, 4), np.float32)
        found = mine(dnn_rows(nets), [(p, empty) for p in maker.backgrounds], args.min_score, args.max_iou,
                     2.0, [float(v) for v in args.background_scales.split(",")],
                     read=lambda p: maker._read(p, maker._bg_cache), key=lambda p: p)
        print(f"{len(maker.backgrounds)} background pictures: "
              f"{sum(len(e['negatives']) for e in found.values())} false detections in {len(found)}")
        mined.update(found)
    with open(args.out, "w") as f:
        json.dump(mined, f, indent=0, sort_keys=True)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
