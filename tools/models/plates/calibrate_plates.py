"""Sets the score calibration of trained plate weights.

    /usr/bin/python3 tools/models/plates/calibrate_plates.py --weights RUN/last.npz --out plate_weights.npz

Still images keep rows above 0.6, video frames rows above 0.2. The network's raw
score is shifted on the logit scale so that the raw threshold that serves still images
best on the photos of data/plates-train held back from training lands on 0.6: the
lowest threshold at which the precision of both graphs merged (the still-image road)
reaches --precision (0.9, the goal for still images; a falsely blurred tail light makes
every result look careless), so that as many plates as that precision allows are kept;
when no threshold reaches it, the one of highest F1 score. The development photos play
no part in this choice.

The held-back photos are few (37 photos, 42 plates) and small (about 400 px wide), so a
handful of false detections would set the threshold. Each photo therefore counts eight
times: plain and mirrored, at its own size and enlarged 1.45, 2 and 3 times (still
images in use are larger; enlarged, the photos fill the 640 canvas and reach the 1280
one, where the false detections of close views arise).
"""

import argparse
import math
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import plateeval  # noqa: E402
import platedata  # noqa: E402
from eval_plates import dnn_rows, load_net  # noqa: E402

STILL_THRESHOLD = 0.6
SCALES = (1.0, 1.45, 2.0, 3.0)


def views(items, scales=SCALES):
    """Each (path, plates) at every scale, plain and mirrored, as (RGB image, plates)."""
    out = []
    for path, boxes in items:
        img = cv2.cvtColor(cv2.imread(path, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
        for f in scales:
            im = img if f == 1.0 else cv2.resize(img, None, fx=f, fy=f, interpolation=cv2.INTER_LINEAR)
            b = boxes * np.float32(f)
            w = im.shape[1]
            mirrored = np.stack([w - b[:, 2], b[:, 1], w - b[:, 0], b[:, 3]], 1) if len(b) else b
            out += [(im, b), (np.ascontiguousarray(im[:, ::-1]), mirrored)]
    return out


def logit(p):
    return math.log(p / (1 - p))


def main():
    ap = argparse.ArgumentParser(description="calibrate the plate score")
    ap.add_argument("--weights", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--precision", type=float, default=0.9, help="precision wanted at 0.6 (0: best F1)")
    args = ap.parse_args()

    with np.load(args.weights) as data:
        weights = {k: data[k] for k in data.files}
    weights["calibration"] = np.array([1.0, 0.0], np.float32)
    raw_path = args.out + ".raw.npz"
    np.savez(raw_path, **weights)
    try:
        _, items = platedata.split_train_val(
            platedata.labelled_photos(os.path.join(platedata.DATA, "plates-train")))
        thresholds = tuple(np.round(np.arange(0.05, 0.951, 0.025), 3))
        nets = {size: load_net(size, raw_path) for size in (640, 1280)}
        res = plateeval.evaluate(dnn_rows(nets), views(items), sizes=(640, 1280),
                                 thresholds=thresholds)
    finally:
        os.remove(raw_path)
    def f1(t):
        r, p = res[t][0], res[t][1]
        return 2 * r * p / max(r + p, 1e-9)

    # A threshold that keeps no plate at all is precise only in name.
    precise = [t for t in thresholds if args.precision > 0 and res[t][2] > 0 and res[t][1] >= args.precision]
    best_t = min(precise) if precise else max(thresholds, key=f1)
    best_f1 = f1(best_t)
    shift = logit(STILL_THRESHOLD) - logit(best_t)
    weights["calibration"] = np.array([1.0, shift], np.float32)
    np.savez(args.out, **weights)
    r, p = res[best_t][0], res[best_t][1]
    print(f"raw threshold {best_t:.3f} (held back, eight views each, both graphs: recall {r:.3f}, "
          f"precision {p:.3f}, F1 {best_f1:.3f}) -> 0.6; logit shift {shift:+.3f}; wrote {args.out}")


if __name__ == "__main__":
    main()
