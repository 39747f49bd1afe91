"""Recall and precision of a plate detector on a folder of labelled photographs.

The photos go through the same road as in the engine: drawn at the top left of a
black S x S canvas (shrunk only when it does not fit strictly inside), rows above a
score threshold, non-maximum suppression at overlap 0.3, boxes mapped back to the
photo. A detection is right when it overlaps a still unmatched plate by IoU >= 0.3.
"""

import cv2
import numpy as np

COVERAGE = 0.3
MATCH_IOU = 0.3
THRESHOLDS = (0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8)


def fit_to_canvas(img, size):
    """The photo at the top left of a black size x size canvas, and the factor it was shrunk by."""
    h, w = img.shape[:2]
    if w < size and h < size:
        scale = 1.0
        drawn = img
    else:
        scale = max(w / size, h / size)
        nw, nh = min(size, int(round(w / scale))), min(size, int(round(h / scale)))
        drawn = cv2.resize(img, (nw, nh), interpolation=cv2.INTER_AREA)
    canvas = np.zeros((size, size, 3), np.uint8)
    canvas[:drawn.shape[0], :drawn.shape[1]] = drawn
    return canvas, scale


def iou_matrix(a, b):
    """IoU of boxes x0 y0 x1 y1: a [N,4] against b [M,4]."""
    if len(a) == 0 or len(b) == 0:
        return np.zeros((len(a), len(b)), np.float64)
    ix0 = np.maximum(a[:, None, 0], b[None, :, 0])
    iy0 = np.maximum(a[:, None, 1], b[None, :, 1])
    ix1 = np.minimum(a[:, None, 2], b[None, :, 2])
    iy1 = np.minimum(a[:, None, 3], b[None, :, 3])
    inter = np.clip(ix1 - ix0, 0, None) * np.clip(iy1 - iy0, 0, None)
    area_a = (a[:, 2] - a[:, 0]) * (a[:, 3] - a[:, 1])
    area_b = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    return inter / np.maximum(area_a[:, None] + area_b[None, :] - inter, 1e-9)


def rows_to_boxes(rows):
    """(cx, cy, w, h, score...) rows to x0 y0 x1 y1 boxes and their scores."""
    rows = np.asarray(rows, np.float64).reshape(-1, rows.shape[-1] if len(rows) else 5)
    boxes = np.stack([rows[:, 0] - rows[:, 2] / 2, rows[:, 1] - rows[:, 3] / 2,
                      rows[:, 0] + rows[:, 2] / 2, rows[:, 1] + rows[:, 3] / 2], 1) if len(rows) else np.zeros((0, 4))
    return boxes, rows[:, 4] if len(rows) else np.zeros(0)


def nms(boxes, scores, coverage=COVERAGE):
    """Greedy suppression, highest score first; a box is dropped at overlap >= coverage."""
    order = np.argsort(-scores, kind="stable")
    keep = []
    while len(order):
        i = order[0]
        keep.append(i)
        if len(order) == 1:
            break
        ov = iou_matrix(boxes[i:i + 1], boxes[order[1:]])[0]
        order = order[1:][ov < coverage]
    return np.array(keep, np.int64)


def detect(rows_of_canvas, img, sizes, min_threshold):
    """Engine-like detection of one photo: every canvas size, suppression per size and merged.

    rows_of_canvas(canvas_rgb_uint8, size) -> rows [M, >=5] in canvas pixels.
    Returns boxes (x0 y0 x1 y1 in photo pixels) and scores, after the merged suppression.
    """
    all_boxes, all_scores = [], []
    for size in sizes:
        canvas, scale = fit_to_canvas(img, size)
        rows = np.asarray(rows_of_canvas(canvas, size))
        rows = rows[rows[:, 4] > min_threshold]
        boxes, scores = rows_to_boxes(rows)
        keep = nms(boxes, scores)
        all_boxes.append(boxes[keep] * scale)
        all_scores.append(scores[keep])
    boxes = np.concatenate(all_boxes) if all_boxes else np.zeros((0, 4))
    scores = np.concatenate(all_scores) if all_scores else np.zeros(0)
    keep = nms(boxes, scores)
    return boxes[keep], scores[keep]


def match_counts(det_boxes, det_scores, gt_boxes, threshold):
    """True positives, detections and plates for one photo at one score threshold."""
    sel = det_scores > threshold
    boxes, scores = det_boxes[sel], det_scores[sel]
    order = np.argsort(-scores, kind="stable")
    ious = iou_matrix(boxes[order], gt_boxes)
    used = np.zeros(len(gt_boxes), bool)
    tp = 0
    for r in range(len(order)):
        if len(gt_boxes) == 0:
            break
        cand = np.where(~used & (ious[r] >= MATCH_IOU))[0]
        if len(cand):
            used[cand[np.argmax(ious[r, cand])]] = True
            tp += 1
    return tp, len(boxes), len(gt_boxes)


def evaluate(rows_of_canvas, items, sizes=(640,), thresholds=THRESHOLDS):
    """{threshold: (recall, precision, tp, detections, plates)} over (path or RGB image, gt boxes) items."""
    totals = {t: [0, 0, 0] for t in thresholds}
    low = min(thresholds)
    for path, gt in items:
        img = path if isinstance(path, np.ndarray) else cv2.cvtColor(cv2.imread(path, cv2.IMREAD_COLOR),
                                                                      cv2.COLOR_BGR2RGB)
        boxes, scores = detect(rows_of_canvas, img, sizes, low)
        for t in thresholds:
            tp, nd, ng = match_counts(boxes, scores, np.asarray(gt, np.float64).reshape(-1, 4), t)
            totals[t][0] += tp
            totals[t][1] += nd
            totals[t][2] += ng
    out = {}
    for t, (tp, nd, ng) in totals.items():
        out[t] = (tp / max(ng, 1), tp / nd if nd else 1.0, tp, nd, ng)
    return out


def format_table(result):
    return "  ".join(f"@{t:.1f} R{r:.3f} P{p:.3f}" for t, (r, p, *_rest) in sorted(result.items()))
