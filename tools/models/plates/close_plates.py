"""Makes a measuring set of close plates from a folder of labelled plate photos.

    /usr/bin/python3 tools/models/plates/close_plates.py data/plates-dev OUT --fractions 0.25,0.4,0.6

For each labelled plate and each fraction f, a 16:9 window around the plate is cut so
that the plate is f of the window's width, and the window is enlarged to 1280 x 720,
as a camera close to the car would see it (a plate a quarter of the frame wide or more).
Other plates in the window keep their labels when most of them is inside; those cut
by the window's edge go to ignore/ and count neither way. The output folder has the
layout tools/evaluate.py reads (NAME.jpg, NAME.txt, ignore/NAME.txt).
"""

import argparse
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import platedata  # noqa: E402

OUT_W, OUT_H = 1280, 720


def main():
    ap = argparse.ArgumentParser(description="close-plate windows of labelled plate photos")
    ap.add_argument("folder")
    ap.add_argument("out")
    ap.add_argument("--fractions", default="0.25,0.4,0.6", help="plate width as a fraction of the window's")
    args = ap.parse_args()
    fractions = [float(f) for f in args.fractions.split(",")]
    os.makedirs(os.path.join(args.out, "ignore"), exist_ok=True)
    count = 0
    for path, boxes in platedata.labelled_photos(args.folder):
        img = cv2.imread(path, cv2.IMREAD_COLOR)
        stem = os.path.splitext(os.path.basename(path))[0]
        for i, b in enumerate(boxes):
            for f in fractions:
                win_w = (b[2] - b[0]) / f
                win_h = win_w * OUT_H / OUT_W
                cx, cy = (b[0] + b[2]) / 2, (b[1] + b[3]) / 2
                # The plate a little below the centre, as in a close view of a car's front or back.
                x0, y0 = cx - win_w / 2, cy - win_h * 0.55
                scale = OUT_W / win_w
                m = np.array([[scale, 0, -x0 * scale], [0, scale, -y0 * scale]], np.float32)
                out = cv2.warpAffine(img, m, (OUT_W, OUT_H), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)
                keep, ignore = [], []
                for g in boxes:
                    gx0, gy0 = (g[0] - x0) * scale, (g[1] - y0) * scale
                    gx1, gy1 = (g[2] - x0) * scale, (g[3] - y0) * scale
                    cx0, cy0, cx1, cy1 = max(gx0, 0), max(gy0, 0), min(gx1, OUT_W), min(gy1, OUT_H)
                    if cx1 <= cx0 or cy1 <= cy0:
                        continue
                    inside = (cx1 - cx0) * (cy1 - cy0) / ((gx1 - gx0) * (gy1 - gy0))
                    line = f"{cx0:.0f} {cy0:.0f} {cx1 - cx0:.0f} {cy1 - cy0:.0f}"
                    (keep if inside >= 0.9 else ignore).append(line)
                name = f"{stem}_p{i}_f{int(round(f * 100)):02d}"
                cv2.imwrite(os.path.join(args.out, name + ".jpg"), out, [cv2.IMWRITE_JPEG_QUALITY, 92])
                with open(os.path.join(args.out, name + ".txt"), "w") as fh:
                    fh.write("".join(line + "\n" for line in keep))
                if ignore:
                    with open(os.path.join(args.out, "ignore", name + ".txt"), "w") as fh:
                        fh.write("".join(line + "\n" for line in ignore))
                count += 1
    print(f"wrote {count} windows to {args.out}")


if __name__ == "__main__":
    main()
