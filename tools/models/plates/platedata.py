"""Training samples for the plate detector.

Every sample is a square RGB image with the plate boxes in it. Three kinds are mixed:

* real car photographs (data/plates-train) rescaled and cropped, sometimes with the
  labelled plate replaced by a rendered one of another country's layout;
* real US plate crops (data/plate-crops) pasted with perspective onto backgrounds;
* plates rendered with Debian's fonts (EU-style and other layouts) pasted likewise.

Backgrounds are wallpapers and sample pictures from Debian packages, plus the car
photographs themselves. Photometric changes (blur, noise, lighting, JPEG) follow.
"""

import glob
import math
import os
import random

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

DATA = os.environ.get("HAZEON_DATA", "/work/shared/data")

BACKGROUND_GLOBS = [
    "/usr/share/backgrounds/**/*.jpg",
    "/usr/share/backgrounds/**/*.png",
    "/usr/share/backgrounds/**/*.jpeg",
    "/usr/share/wallpapers/**/*.jpg",
    "/usr/share/wallpapers/**/*.png",
    "/usr/share/wallpapers/**/*.jpeg",
    "/usr/share/doc/opencv-doc/examples/data/*.jpg",
    "/usr/share/doc/opencv-doc/examples/data/*.png",
    "/usr/lib/python3/dist-packages/skimage/data/*.png",
    "/usr/lib/python3/dist-packages/skimage/data/*.jpg",
]
# Pictures that show a number plate must not serve as plate-free background.
BACKGROUND_EXCLUDE = ("licenseplate",)

FONT_FILES = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSansNarrow-Bold.otf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf",
    "/usr/share/fonts/opentype/urw-base35/NimbusMonoPS-Bold.otf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationMono-Bold.ttf",
    "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf",
    "/usr/share/fonts/truetype/freefont/FreeMonoBold.ttf",
]

# Slanted and light faces, as car makers letter their models.
BADGE_FONT_FILES = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-BoldItalic.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSans-BoldItalic.otf",
    "/usr/share/fonts/opentype/urw-base35/NimbusRoman-BoldItalic.otf",
    "/usr/share/fonts/opentype/urw-base35/C059-Bold.otf",
    "/usr/share/fonts/truetype/freefont/FreeSerifBoldItalic.ttf",
    "/usr/share/fonts/truetype/freefont/FreeSansBoldOblique.ttf",
]

LETTERS = "ABCDEFGHJKLMNPRSTUVWXYZ"
DIGITS = "0123456789"
EU_CODES = ["D", "F", "NL", "B", "PL", "CZ", "I", "E", "A", "S", "DK", "GB", "LT", "SK",
            "H", "RO", "P", "FIN", "SLO", "HR", "BG", "L", "EST", "LV", "IRL", "GR", "UK"]
# Registration patterns: L letter, D digit, other characters as they are.
EU_PATTERNS = ["LL DDD LL", "LL-DDD-LL", "L LL DDDD", "LLL DDDD", "LL DDDDD", "DLLLDDD",
               "DD-LLL-D", "LL DD LLL", "LLL-DDD", "LD DDD LL", "LLL DD LL", "DDD LLL",
               "LL-DD-LL", "D-LLL-DDD", "LL DDDD L", "LLL LDDD", "LLDD LLL"]
OTHER_PATTERNS = ["DLLLDDD", "LLL DDDD", "LLL-DDDD", "DDD LLL", "LL DD LL DDDD",
                  "LLD DDDD", "L DDD LL", "DDDDDD", "LLDDDD"]


def list_backgrounds():
    files = []
    for pattern in BACKGROUND_GLOBS:
        files.extend(glob.glob(pattern, recursive=True))
    files = [f for f in sorted(set(files))
             if not any(word in os.path.basename(f).lower() for word in BACKGROUND_EXCLUDE)]
    return files


def read_boxes(txt_path):
    boxes = []
    with open(txt_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 4:
                x, y, w, h = map(float, parts[:4])
                if w > 1 and h > 1:
                    boxes.append([x, y, x + w, y + h])
    return np.array(boxes, dtype=np.float32).reshape(-1, 4)


def labelled_photos(folder):
    """Sorted (image path, boxes as x0 y0 x1 y1) pairs of a NAME.jpg + NAME.txt folder."""
    items = []
    for jpg in sorted(glob.glob(os.path.join(folder, "*.jpg"))):
        txt = jpg[:-4] + ".txt"
        if os.path.exists(txt):
            items.append((jpg, read_boxes(txt)))
    return items


def split_train_val(items, every=8):
    """Every `every`-th photo (by sorted name) is held back to calibrate and check the model."""
    train = [it for i, it in enumerate(items) if i % every != every - 1]
    val = [it for i, it in enumerate(items) if i % every == every - 1]
    return train, val


def pick(rng, seq):
    return seq[rng.randint(len(seq))]


def fill_pattern(pattern, rng):
    out = []
    for ch in pattern:
        if ch == "L":
            out.append(pick(rng, LETTERS))
        elif ch == "D":
            out.append(pick(rng, DIGITS))
        else:
            out.append(ch)
    return "".join(out)


class PlateRenderer:
    """Draws plates of several layouts with the fonts Debian ships."""

    def __init__(self):
        self.fonts = [f for f in FONT_FILES if os.path.exists(f)]
        if not self.fonts:
            raise RuntimeError("no plate font found; install fonts-dejavu-core")
        self.badge_fonts = self.fonts + [f for f in BADGE_FONT_FILES if os.path.exists(f)]
        self._cache = {}

    def font(self, path, size):
        key = (path, size)
        if key not in self._cache:
            self._cache[key] = ImageFont.truetype(path, size)
        return self._cache[key]

    def _fit_text(self, draw, text, font_path, box_w, box_h):
        size = max(8, int(box_h))
        for _ in range(12):
            font = self.font(font_path, size)
            l, t, r, b = draw.textbbox((0, 0), text, font=font)
            if r - l <= box_w and b - t <= box_h:
                return font, (l, t, r, b)
            size = max(8, int(size * min(box_w / max(1, r - l), box_h / max(1, b - t)) * 0.97))
        font = self.font(font_path, size)
        return font, draw.textbbox((0, 0), text, font=font)

    def text_mask(self, text, font, margin):
        """The text's coverage as an 8-bit mask, with `margin` clear pixels on every side."""
        l, t, r, b = ImageDraw.Draw(Image.new("L", (8, 8))).textbbox((0, 0), text, font=font)
        mask = Image.new("L", (r - l + 2 * margin, b - t + 2 * margin), 0)
        ImageDraw.Draw(mask).text((margin - l, margin - t), text, font=font, fill=255)
        return np.array(mask)

    def _text(self, draw, text, font_path, x0, y0, x1, y1, colour, rng, stretch=1.0):
        font, (l, t, r, b) = self._fit_text(draw, text, font_path, x1 - x0, (y1 - y0) * stretch)
        tw, th = r - l, b - t
        x = x0 + (x1 - x0 - tw) / 2 - l
        y = y0 + (y1 - y0 - th) / 2 - t
        draw.text((x, y), text, font=font, fill=colour)

    def eu(self, rng):
        h = 110
        w = int(h * rng.uniform(4.2, 4.9))
        yellow = rng.random() < 0.15
        bg = (250, 205, 20) if yellow else tuple(int(v) for v in rng.uniform(225, 255, 3))
        img = Image.new("RGB", (w, h), bg)
        draw = ImageDraw.Draw(img)
        border = rng.randint(2, 6)
        draw.rounded_rectangle([0, 0, w - 1, h - 1], radius=rng.randint(4, 12), outline=(15, 15, 15),
                               width=border)
        strip_w = 0
        if rng.random() < 0.85:
            strip_w = int(h * rng.uniform(0.34, 0.42))
            draw.rectangle([border, border, strip_w, h - border], fill=(0, 51, 153))
            cx, cy, r = strip_w / 2 + border / 2, h * 0.3, h * 0.16
            for k in range(12):
                a = 2 * math.pi * k / 12
                sx, sy = cx + r * math.cos(a), cy + r * math.sin(a)
                draw.ellipse([sx - 2.5, sy - 2.5, sx + 2.5, sy + 2.5], fill=(255, 204, 0))
            code = pick(rng, EU_CODES)
            self._text(draw, code, pick(rng, self.fonts), border + 2, h * 0.55, strip_w - 1,
                       h - border - 6, (255, 255, 255), rng)
        text = fill_pattern(pick(rng, EU_PATTERNS), rng)
        self._text(draw, text, pick(rng, self.fonts), strip_w + 8, border + 8, w - border - 8,
                   h - border - 8, (10, 10, 10), rng)
        return np.array(img)

    def other(self, rng):
        kind = rng.random()
        if kind < 0.4:
            # Single-line plate with a coloured field and contrasting characters.
            h = 110
            w = int(h * rng.uniform(2.0, 4.8))
            palettes = [((250, 250, 250), (20, 20, 20)), ((20, 60, 170), (250, 250, 250)),
                        ((250, 210, 30), (10, 10, 10)), ((20, 20, 20), (240, 240, 240)),
                        ((240, 240, 240), (20, 40, 150)), ((240, 240, 240), (150, 20, 20)),
                        ((30, 120, 60), (250, 250, 250))]
            bg, fg = palettes[rng.randint(len(palettes))]
            img = Image.new("RGB", (w, h), bg)
            draw = ImageDraw.Draw(img)
            draw.rectangle([0, 0, w - 1, h - 1], outline=fg, width=rng.randint(1, 5))
            text = fill_pattern(pick(rng, OTHER_PATTERNS + EU_PATTERNS), rng)
            self._text(draw, text, pick(rng, self.fonts), 10, 10, w - 10, h - 10, fg, rng)
            if rng.random() < 0.4:
                # A small flag or emblem at one end.
                x = pick(rng, [4, w - 30])
                draw.rectangle([x, 20, x + 24, 45], fill=tuple(rng.randint(0, 255, 3).tolist()))
            return np.array(img)
        if kind < 0.7:
            # US-style: state name above, registration in the middle, words below.
            h = 160
            w = int(h * rng.uniform(1.8, 2.1))
            bg = tuple(int(v) for v in rng.uniform(200, 255, 3))
            fg = tuple(int(v) for v in rng.uniform(0, 120, 3))
            img = Image.new("RGB", (w, h), bg)
            draw = ImageDraw.Draw(img)
            if rng.random() < 0.5:
                for _ in range(3):
                    c = tuple(int(v) for v in rng.uniform(80, 255, 3))
                    y = rng.randint(0, h)
                    draw.ellipse([rng.randint(-w, w), y, rng.randint(w, 2 * w), y + rng.randint(20, 80)],
                                 fill=c)
            draw.rounded_rectangle([0, 0, w - 1, h - 1], radius=10, outline=fg, width=3)
            state = "".join(pick(rng, list(LETTERS)) for _ in range(rng.randint(4, 10)))
            self._text(draw, state, pick(rng, self.fonts), 20, 8, w - 20, 38, fg, rng)
            text = fill_pattern(pick(rng, OTHER_PATTERNS), rng)
            self._text(draw, text, pick(rng, self.fonts), 12, 42, w - 12, 128, fg, rng)
            if rng.random() < 0.7:
                words = "".join(pick(rng, list(LETTERS)) for _ in range(rng.randint(5, 14)))
                self._text(draw, words, pick(rng, self.fonts), 30, 132, w - 30, 154, fg, rng)
            return np.array(img)
        # Two-line plate (motorcycles, rear plates of some countries).
        h = 160
        w = int(h * rng.uniform(1.2, 2.0))
        palettes = [((250, 250, 250), (15, 15, 15)), ((250, 210, 30), (10, 10, 10)),
                    ((20, 20, 20), (240, 240, 240))]
        bg, fg = palettes[rng.randint(len(palettes))]
        img = Image.new("RGB", (w, h), bg)
        draw = ImageDraw.Draw(img)
        draw.rectangle([0, 0, w - 1, h - 1], outline=fg, width=rng.randint(2, 5))
        font = pick(rng, self.fonts)
        top = fill_pattern(pick(rng, ["LL DD", "LLD", "LL DD L", "DD LL"]), rng)
        bottom = fill_pattern(pick(rng, ["DDDD", "DDD", "LDDD", "DDDDD"]), rng)
        self._text(draw, top, font, 10, 8, w - 10, h / 2 - 4, fg, rng)
        self._text(draw, bottom, font, 10, h / 2 + 2, w - 10, h - 8, fg, rng)
        return np.array(img)

    def badge(self, rng):
        """Car lettering, emblems and oval country stickers: RGBA, transparent around the shape."""
        kind = rng.random()
        if kind < 0.5:
            # Model name in chrome, black or white letters straight on the paint.
            word = "".join(pick(rng, LETTERS) for _ in range(rng.randint(3, 9)))
            if rng.random() < 0.6:
                word = word[0] + word[1:].lower()
            if rng.random() < 0.3:
                word = f"{rng.randint(1, 5)}.{rng.randint(0, 9)} " + word[:4]
            font = self.font(pick(rng, self.badge_fonts), 80)
            a = self.text_mask(word, font, 8)
            h, w = a.shape
            if rng.random() < 0.6:
                top, bottom = rng.uniform(170, 255), rng.uniform(60, 160)
                shade = np.linspace(top, bottom, h, dtype=np.float32)[:, None, None]
                rgb = np.repeat(np.repeat(shade, w, 1), 3, 2)
            else:
                rgb = np.full((h, w, 3), pick(rng, [15, 240, 200]), np.float32)
            if rng.random() < 0.4:
                # A chrome strip or dark frame around the lettering.
                a = np.maximum(a, 0)
                a[:3], a[-3:], a[:, :3], a[:, -3:] = 255, 255, 255, 255
            return np.dstack([np.clip(rgb, 0, 255).astype(np.uint8), a])
        h = 100
        w = int(h * (rng.uniform(1.3, 1.8) if kind < 0.75 else rng.uniform(1.0, 2.2)))
        img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        draw = ImageDraw.Draw(img)
        if kind < 0.75:
            # Oval country sticker.
            draw.ellipse([2, 2, w - 3, h - 3], fill=(250, 250, 250, 255), outline=(10, 10, 10, 255), width=5)
            self._text(draw, pick(rng, EU_CODES), pick(rng, self.fonts), w * 0.2, h * 0.2, w * 0.8, h * 0.8,
                       (10, 10, 10, 255), rng)
        else:
            # Maker's emblem: a filled oval or circle with a rim and a word or shape inside.
            fill = tuple(int(v) for v in rng.randint(0, 255, 3)) + (255,)
            rim = tuple(int(v) for v in rng.uniform(150, 255, 3)) + (255,)
            draw.ellipse([2, 2, w - 3, h - 3], fill=fill, outline=rim, width=rng.randint(3, 10))
            if rng.random() < 0.6:
                word = "".join(pick(rng, LETTERS) for _ in range(rng.randint(2, 5)))
                self._text(draw, word, pick(rng, self.fonts), w * 0.18, h * 0.25, w * 0.82, h * 0.75, rim, rng)
            else:
                cx, cy = w / 2, h / 2
                draw.polygon([(cx, cy - h * 0.3), (cx + w * 0.25, cy), (cx, cy + h * 0.3), (cx - w * 0.25, cy)],
                             fill=rim)
        return np.array(img)

    def lights(self, rng):
        """Tail, brake and indicator lights: RGBA glowing red or amber shapes, often in a row."""
        h = 100
        w = int(h * rng.uniform(1.2, 5.5))
        size = (h, w)
        glow = np.zeros(size, np.float32)
        kind = rng.random()
        if kind < 0.4:
            # A cluster of LEDs or round lamps.
            rows = rng.randint(1, 4)
            cols = rng.randint(2, 9)
            r = min(h / (2.4 * rows), w / (2.4 * cols))
            for i in range(rows):
                for j in range(cols):
                    cy, cx = h * (i + 0.5) / rows, w * (j + 0.5) / cols
                    cv2.circle(glow, (int(cx), int(cy)), max(2, int(r)), 1.0, -1)
        elif kind < 0.75:
            # A light bar or an elongated lamp, sometimes in segments.
            segments = rng.randint(1, 5)
            for j in range(segments):
                x0 = int(w * j / segments) + 3
                x1 = int(w * (j + 1) / segments) - 3
                cv2.rectangle(glow, (x0, int(h * rng.uniform(0.1, 0.35))), (x1, int(h * rng.uniform(0.65, 0.9))),
                              1.0, -1)
        else:
            # A lamp housing: a rounded shape with inner rings.
            cv2.ellipse(glow, (w // 2, h // 2), (w // 2 - 4, h // 2 - 4), 0, 0, 360, 0.7, -1)
            for k in range(rng.randint(1, 4)):
                cx = int(w * rng.uniform(0.2, 0.8))
                cv2.circle(glow, (cx, h // 2), int(h * rng.uniform(0.15, 0.35)), 1.0, 3 + k)
        core = cv2.GaussianBlur(glow, (0, 0), rng.uniform(1, 4))
        halo = cv2.GaussianBlur(glow, (0, 0), rng.uniform(6, 16))
        light = np.clip(core + 0.8 * halo, 0, 1)
        if rng.random() < 0.75:
            colour = np.array([rng.uniform(200, 255), rng.uniform(0, 60), rng.uniform(0, 50)], np.float32)
        else:
            colour = np.array([255, rng.uniform(120, 190), rng.uniform(0, 40)], np.float32)
        # Bright centres wash out to white, as a camera sees a lit lamp.
        white = np.clip(core * rng.uniform(0.0, 1.2) - 0.3, 0, 1)[..., None]
        rgb = colour[None, None] * (1 - white) + 255 * white
        housing = rng.random() < 0.6
        alpha = np.clip(light * 1.3, 0, 1) if not housing else np.ones(size, np.float32)
        if housing:
            dark = np.array(rng.uniform(10, 90, 3), np.float32)
            rgb = dark[None, None] * (1 - light[..., None]) + rgb * light[..., None]
        return np.dstack([np.clip(rgb, 0, 255).astype(np.uint8), (alpha * 255).astype(np.uint8)])

    def overlay(self, rng):
        """A camera's burnt-in date and time: RGBA light text with a dark edge, clear around it."""
        y, mo, d = rng.randint(2000, 2031), rng.randint(1, 13), rng.randint(1, 29)
        hh, mm, ss = rng.randint(0, 24), rng.randint(0, 60), rng.randint(0, 60)
        forms = [f"{y}-{mo:02d}-{d:02d} {hh:02d}:{mm:02d}:{ss:02d}", f"{d:02d}/{mo:02d}/{y} {hh:02d}:{mm:02d}",
                 f"{mo:02d}/{d:02d}/{y % 100:02d}", f"{hh:02d}:{mm:02d}:{ss:02d}", f"{d:02d}.{mo:02d}.{y}",
                 f"{y}/{mo:02d}/{d:02d}", f"REC {hh:02d}:{mm:02d}:{ss:02d}", f"'{y % 100:02d} {mo} {d}",
                 f"CAM{rng.randint(1, 9)} {d:02d}-{mo:02d}-{y} {hh:02d}:{mm:02d}:{ss:02d}"]
        text = pick(rng, forms)
        font = self.font(pick(rng, self.fonts), 60)
        a = self.text_mask(text, font, 6).astype(np.float32) / 255
        edge = cv2.dilate(a, np.ones((5, 5), np.uint8)) if rng.random() < 0.7 else a
        colour = np.array(pick(rng, [(255, 255, 255), (255, 230, 60), (255, 140, 20), (240, 240, 240),
                                     (80, 255, 80)]), np.float32)
        rgb = colour[None, None] * a[..., None]
        alpha = np.maximum(a, edge)
        if rng.random() < 0.25:
            alpha = np.maximum(alpha, 0.5)  # a translucent box behind the text
        return np.dstack([np.clip(rgb, 0, 255).astype(np.uint8), (alpha * 255).astype(np.uint8)])

    def sign(self, rng):
        """A street sign: a framed panel with a word, a number or a symbol."""
        h = 100
        w = int(h * pick(rng, [1.0, 1.0, 1.5, 2.5, 3.5, 5.0]))
        palettes = [((20, 70, 160), (250, 250, 250)), ((20, 110, 60), (250, 250, 250)),
                    ((250, 250, 250), (20, 20, 20)), ((240, 200, 20), (20, 20, 20)),
                    ((200, 30, 30), (250, 250, 250)), ((120, 70, 30), (250, 250, 250))]
        bg, fg = palettes[rng.randint(len(palettes))]
        img = Image.new("RGB", (w, h), fg)
        draw = ImageDraw.Draw(img)
        draw.rounded_rectangle([4, 4, w - 5, h - 5], radius=rng.randint(0, 14), fill=bg)
        word = pick(rng, ["P", "STOP", "ONE WAY", "EXIT", str(rng.randint(1, 130)), "".join(
            pick(rng, list(LETTERS)) for _ in range(rng.randint(3, 10))), f"{rng.randint(1, 99)} km"])
        self._text(draw, word, pick(rng, self.fonts), 12, 12, w - 12, h - 12, fg, rng)
        return np.array(img)

    def distractor(self, rng):
        """Text that is not a plate: signs, shop fronts, captions."""
        lines = rng.randint(1, 4)
        h = 60 * lines + 20
        w = int(rng.uniform(1.0, 6.0) * h / max(1, lines * 0.8))
        bg = tuple(int(v) for v in rng.uniform(0, 255, 3))
        fg = tuple(255 - v for v in bg) if rng.random() < 0.7 else tuple(int(v) for v in rng.uniform(0, 255, 3))
        img = Image.new("RGB", (max(40, w), h), bg)
        draw = ImageDraw.Draw(img)
        font = pick(rng, self.fonts)
        for i in range(lines):
            word = " ".join("".join(pick(rng, list(LETTERS.lower() + LETTERS)) for _ in range(rng.randint(2, 8)))
                            for _ in range(rng.randint(1, 3)))
            self._text(draw, word, font, 8, 10 + 60 * i, max(40, w) - 8, 10 + 60 * (i + 1) - 6, fg, rng)
        return np.array(img)


def random_quad(rng, cx, cy, w, h):
    """Corners of a plate of size w x h around (cx, cy), turned and seen at an angle."""
    angle = math.radians(rng.normal(0, 4) if rng.random() < 0.8 else rng.uniform(-15, 15))
    yaw = rng.uniform(-0.2, 0.2)  # one side shorter than the other
    pts = np.array([[-w / 2, -h / 2 * (1 - yaw)], [w / 2, -h / 2 * (1 + yaw)],
                    [w / 2, h / 2 * (1 + yaw)], [-w / 2, h / 2 * (1 - yaw)]], dtype=np.float32)
    shear = rng.normal(0, 0.08)
    pts[:, 0] += shear * pts[:, 1]
    pts += rng.normal(0, 0.03 * h, pts.shape).astype(np.float32)
    c, s = math.cos(angle), math.sin(angle)
    rot = np.array([[c, -s], [s, c]], dtype=np.float32)
    return pts @ rot.T + np.array([cx, cy], dtype=np.float32)


def paste(canvas, plate, quad, rng):
    """Warps `plate` onto `quad` of `canvas` in place; returns the quad's box or None."""
    ph, pw = plate.shape[:2]
    H, W = canvas.shape[:2]
    qx0, qy0 = np.floor(quad.min(0)).astype(int) - 2
    qx1, qy1 = np.ceil(quad.max(0)).astype(int) + 2
    rx0, ry0, rx1, ry1 = max(0, qx0), max(0, qy0), min(W, qx1), min(H, qy1)
    if rx1 - rx0 < 2 or ry1 - ry0 < 2:
        return None
    src = np.array([[0, 0], [pw, 0], [pw, ph], [0, ph]], dtype=np.float32)
    dst = (quad - np.array([rx0, ry0], np.float32)).astype(np.float32)
    m = cv2.getPerspectiveTransform(src, dst)
    size = (rx1 - rx0, ry1 - ry0)
    # Shrinking a large plate in one step aliases; bring it near its final size first.
    target_w = max(4.0, float(np.linalg.norm(quad[1] - quad[0])))
    if pw > 2 * target_w:
        f = 2 * target_w / pw
        plate = cv2.resize(plate, (max(2, int(pw * f)), max(2, int(ph * f))), interpolation=cv2.INTER_AREA)
        src = np.array([[0, 0], [plate.shape[1], 0], [plate.shape[1], plate.shape[0]], [0, plate.shape[0]]],
                       dtype=np.float32)
        m = cv2.getPerspectiveTransform(src, dst)
        ph, pw = plate.shape[:2]
    if plate.shape[2] == 4:
        mask = np.ascontiguousarray(plate[..., 3])
        plate = np.ascontiguousarray(plate[..., :3])
    else:
        mask = np.full((ph, pw), 255, np.uint8)
    warped = cv2.warpPerspective(plate, m, size, flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)
    mask = cv2.warpPerspective(mask, m, size)
    if rng.random() < 0.5:
        mask = cv2.GaussianBlur(mask, (3, 3), 0)
    a = mask.astype(np.float32)[..., None] / 255.0
    roi = canvas[ry0:ry1, rx0:rx1]
    roi[:] = (roi.astype(np.float32) * (1 - a) + warped.astype(np.float32) * a).astype(np.uint8)
    x0, y0 = quad.min(0)
    x1, y1 = quad.max(0)
    x0, y0, x1, y1 = max(0, x0), max(0, y0), min(W, x1), min(H, y1)
    if x1 - x0 < 4 or y1 - y0 < 3:
        return None
    return [x0, y0, x1, y1]


def photometric(img, rng):
    img = img.astype(np.float32)
    # Lighting: contrast, brightness, colour cast and a soft gradient.
    img = img * rng.uniform(0.6, 1.35) + rng.uniform(-40, 40)
    img *= rng.uniform(0.85, 1.15, 3).astype(np.float32)
    if rng.random() < 0.3:
        h, w = img.shape[:2]
        gx = np.linspace(rng.uniform(0.5, 1.2), rng.uniform(0.5, 1.2), w, dtype=np.float32)
        gy = np.linspace(rng.uniform(0.7, 1.2), rng.uniform(0.7, 1.2), h, dtype=np.float32)
        img *= (gy[:, None] * gx[None, :])[..., None]
    if rng.random() < 0.1:
        g = img.mean(axis=2, keepdims=True)
        img = np.repeat(g, 3, axis=2)
    img = np.clip(img, 0, 255).astype(np.uint8)
    r = rng.random()
    if r < 0.25:
        s = rng.uniform(0.4, 1.6)
        img = cv2.GaussianBlur(img, (0, 0), s)
    elif r < 0.35:
        k = rng.randint(3, 9)
        kernel = np.zeros((k, k), np.float32)
        kernel[k // 2, :] = 1.0 / k
        if rng.random() < 0.5:
            kernel = kernel.T
        img = cv2.filter2D(img, -1, kernel)
    elif r < 0.5:
        h, w = img.shape[:2]
        f = rng.uniform(0.35, 0.8)
        small = cv2.resize(img, (max(8, int(w * f)), max(8, int(h * f))), interpolation=cv2.INTER_AREA)
        img = cv2.resize(small, (w, h), interpolation=cv2.INTER_LINEAR)
    if rng.random() < 0.3:
        img = np.clip(img.astype(np.float32) + rng.normal(0, rng.uniform(2, 10), img.shape), 0, 255).astype(np.uint8)
    if rng.random() < 0.3:
        ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, int(rng.uniform(25, 90))])
        if ok:
            img = cv2.imdecode(buf, cv2.IMREAD_UNCHANGED)
    return img


class SampleMaker:
    """Makes (RGB uint8 image of size x size, boxes x0 y0 x1 y1) training samples."""

    def __init__(self, size=320, seed=0, photos=None, badge_rate=0.0, mined=None, hard_rate=0.0, unlabelled=None,
                 lookalike_rate=0.0, backgrounds=None):
        self.size = size
        # Share of samples that get car lettering, emblems or stickers as negatives.
        self.badge_rate = badge_rate
        # Share of samples that get lights, burnt-in dates and street signs as negatives.
        self.lookalike_rate = lookalike_rate
        # Share of samples centred on a region where earlier weights fired falsely
        # (mined: {car photo file name or background path: [[x0, y0, x1, y1, score, seen scale]...]};
        # the seen scale, canvas pixels per photo pixel, is 1 when missing).
        self.hard_rate = hard_rate
        # Plates in the car photos that nobody labelled ({photo file name: boxes}): the
        # network is neither rewarded nor punished there.
        self.unlabelled = {k: np.asarray(v, np.float32).reshape(-1, 4) for k, v in (unlabelled or {}).items()}
        self.rng = np.random.RandomState(seed)
        self.renderer = PlateRenderer()
        self.backgrounds = list_backgrounds() if backgrounds is None else backgrounds
        if photos is None:
            photos, _ = split_train_val(labelled_photos(os.path.join(DATA, "plates-train")))
        self.photos = photos
        by_name = {os.path.basename(p): i for i, (p, _) in enumerate(photos)}
        self.hard = [(by_name[name], np.asarray(r[:4], np.float32), r[5] if len(r) > 5 else 1.0)
                     for name, regions in sorted((mined or {}).items()) if name in by_name
                     for r in regions if not self._on_unlabelled(name, r[:4])]
        # Regions on plate-free pictures: every detection there is false.
        known = set(self.backgrounds)
        self.hard += [(path, np.asarray(r[:4], np.float32), r[5] if len(r) > 5 else 1.0)
                      for path, regions in sorted((mined or {}).items()) if path in known for r in regions]
        self.crops = sorted(glob.glob(os.path.join(DATA, "plate-crops", "*.jpg")))
        self._bg_cache = {}
        self._img_cache = {}

    def _on_unlabelled(self, name, box):
        """Whether a box's centre lies on a plate nobody labelled."""
        cx, cy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
        return any(u[0] <= cx <= u[2] and u[1] <= cy <= u[3] for u in self.unlabelled.get(name, []))

    def preload(self):
        """Reads every source once, so that forked workers share the decoded pixels."""
        for path in self.backgrounds:
            self._read(path, self._bg_cache)
        for path in self.crops + [p for p, _ in self.photos]:
            self._read(path, self._img_cache)

    # -- sources ------------------------------------------------------------------
    def _read(self, path, cache):
        img = cache.get(path)
        if img is None:
            img = cv2.imread(path, cv2.IMREAD_COLOR)
            if img is None:
                img = np.zeros((64, 64, 3), np.uint8)
            img = cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
            h, w = img.shape[:2]
            if max(h, w) > 800 and cache is self._bg_cache:
                f = 800 / max(h, w)
                img = cv2.resize(img, (int(w * f), int(h * f)), interpolation=cv2.INTER_AREA)
            cache[path] = img
        return img

    def plate_image(self):
        r = self.rng.random()
        if r < 0.3 and self.crops:
            img = self._read(self.crops[self.rng.randint(len(self.crops))], self._img_cache)
            # The crops are tight to the plate or keep a thin margin; trim a little sometimes.
            h, w = img.shape[:2]
            if self.rng.random() < 0.5:
                dx, dy = int(w * self.rng.uniform(0, 0.04)), int(h * self.rng.uniform(0, 0.06))
                img = img[dy:h - dy, dx:w - dx]
            return img
        if r < 0.75:
            return self.renderer.eu(self.rng)
        return self.renderer.other(self.rng)

    def background(self):
        rng, s = self.rng, self.size
        if self.photos and rng.random() < 0.3:
            # A real car scene: its own labelled plates stay labelled.
            path, boxes = self.photos[rng.randint(len(self.photos))]
            return self.photo_crop(path, boxes, swap=False)
        img = self._read(self.backgrounds[rng.randint(len(self.backgrounds))], self._bg_cache)
        h, w = img.shape[:2]
        scale = rng.uniform(0.3, 1.5) * s / min(h, w) * 1.5
        scale = max(scale, s / min(h, w))
        img = cv2.resize(img, (max(s, int(w * scale)), max(s, int(h * scale))), interpolation=cv2.INTER_AREA)
        h, w = img.shape[:2]
        y, x = rng.randint(0, h - s + 1), rng.randint(0, w - s + 1)
        img = img[y:y + s, x:x + s].copy()
        if rng.random() < 0.5:
            img = img[:, ::-1].copy()
        return img, [], []

    # -- sample kinds ------------------------------------------------------------
    def background_window(self, path, region, seen):
        """A window of a plate-free picture centred near a region where the detector fired."""
        rng, s = self.rng, self.size
        img = self._read(path, self._bg_cache)
        rw = max(float(region[2] - region[0]), 1.0)
        target_w = rw * seen * (1.0 if rng.random() < 0.4 else math.exp(rng.uniform(math.log(0.5), math.log(2.0))))
        scale = float(np.clip(np.clip(target_w, 10, 300) / rw, 0.1, 4.0))
        h, w = img.shape[:2]
        nw, nh = max(8, int(round(w * scale))), max(8, int(round(h * scale)))
        img = cv2.resize(img, (nw, nh), interpolation=cv2.INTER_AREA if scale < 1 else cv2.INTER_LINEAR)
        cx, cy = (region[0] + region[2]) / 2 * scale, (region[1] + region[3]) / 2 * scale
        ox, oy = int(cx - rng.uniform(0.1, 0.9) * s), int(cy - rng.uniform(0.1, 0.9) * s)
        canvas = np.zeros((s, s, 3), np.uint8)
        x0, y0, x1, y1 = max(0, ox), max(0, oy), min(nw, ox + s), min(nh, oy + s)
        if x1 > x0 and y1 > y0:
            canvas[y0 - oy:y1 - oy, x0 - ox:x1 - ox] = img[y0:y1, x0:x1]
        if rng.random() < 0.5:
            canvas = canvas[:, ::-1].copy()
        return canvas, [], []

    def photo_crop(self, path, boxes, swap=True, centre=None, seen=1.0):
        """A window of a car photo; returns the canvas, its plates and its boxes to ignore.

        Without `centre` the photo is scaled for one of its plates and the window holds
        that plate; with `centre` (a box in photo pixels) the window is centred near
        that box, seen at about the scale the detector saw it or up to twice larger or
        smaller.
        """
        rng, s = self.rng, self.size
        img = self._read(path, self._img_cache)
        h, w = img.shape[:2]
        boxes = boxes.copy()
        ignore = self.unlabelled.get(os.path.basename(path), np.zeros((0, 4), np.float32))
        n_plates = len(boxes)
        boxes = np.concatenate([boxes.reshape(-1, 4), ignore]).astype(np.float32)
        if swap and len(boxes) and rng.random() < 0.35:
            img = img.copy()
            for b in boxes[:n_plates]:
                bw, bh = b[2] - b[0], b[3] - b[1]
                if bw < 12:
                    continue
                plate = self.renderer.eu(rng) if bw / max(bh, 1) > 2.6 else self.renderer.other(rng)
                quad = np.array([[b[0], b[1]], [b[2], b[1]], [b[2], b[3]], [b[0], b[3]]], np.float32)
                quad += rng.normal(0, 0.04 * bh, quad.shape).astype(np.float32)
                paste(img, plate, quad, rng)
        if centre is not None:
            ref = np.asarray(centre, np.float32)
            rw = max(ref[2] - ref[0], 1)
            target_w = rw * seen
            if rng.random() >= 0.4:
                target_w *= math.exp(rng.uniform(math.log(0.5), math.log(2.0)))
            scale = np.clip(np.clip(target_w, 10, 300) / rw, 0.25, 3.0)
        else:
            # Scale so the chosen plate gets a width drawn from a wide log-uniform range.
            ref = boxes[rng.randint(n_plates)] if n_plates else np.array([0, 0, w, h], np.float32)
            target_w = math.exp(rng.uniform(math.log(18), math.log(280)))
            scale = np.clip(target_w / max(ref[2] - ref[0], 1), 0.25, 3.0)
        nw, nh = max(8, int(round(w * scale))), max(8, int(round(h * scale)))
        img = cv2.resize(img, (nw, nh), interpolation=cv2.INTER_AREA if scale < 1 else cv2.INTER_LINEAR)
        boxes = boxes * np.float32(scale)
        ref = ref * np.float32(scale)
        if rng.random() < 0.5:
            img = img[:, ::-1].copy()
            boxes = boxes[:, [2, 1, 0, 3]].copy()
            boxes[:, [0, 2]] = nw - boxes[:, [0, 2]]
            ref = np.array([nw - ref[2], ref[1], nw - ref[0], ref[3]], np.float32)
        canvas = np.zeros((s, s, 3), np.uint8)
        if centre is None and rng.random() < 0.35:
            # As the detector sees a small photo: at the top left of a black canvas.
            ox, oy = 0, 0
        else:
            # A window that holds the chosen plate's centre somewhere inside.
            cx, cy = (ref[0] + ref[2]) / 2, (ref[1] + ref[3]) / 2
            ox = int(cx - rng.uniform(0.1, 0.9) * s)
            oy = int(cy - rng.uniform(0.1, 0.9) * s)
            if nw <= s:
                ox = 0 if rng.random() < 0.5 else ox
            if nh <= s:
                oy = 0 if rng.random() < 0.5 else oy
        x0, y0 = max(0, ox), max(0, oy)
        x1, y1 = min(nw, ox + s), min(nh, oy + s)
        if x1 > x0 and y1 > y0:
            canvas[y0 - oy:y1 - oy, x0 - ox:x1 - ox] = img[y0:y1, x0:x1]
        boxes = boxes - np.array([ox, oy, ox, oy], np.float32)
        return canvas, [b for b in boxes[:n_plates]], [b for b in boxes[n_plates:]]

    def add_badges(self, canvas, boxes):
        """Pastes badges away from the plates (only when badges are asked for)."""
        rng, s = self.rng, self.size
        if self.badge_rate <= 0 or rng.random() >= self.badge_rate:
            return
        for _ in range(rng.randint(1, 4)):
            badge = self.renderer.badge(rng)
            bw = math.exp(rng.uniform(math.log(14), math.log(160)))
            bh = bw * badge.shape[0] / badge.shape[1]
            cx, cy = rng.uniform(0, s), rng.uniform(0, s)
            if any(not (cx + bw / 2 < b[0] or cx - bw / 2 > b[2] or cy + bh / 2 < b[1] or cy - bh / 2 > b[3])
                   for b in boxes):
                continue
            paste(canvas, badge, random_quad(rng, cx, cy, bw, bh), rng)

    def add_lookalikes(self, canvas, boxes):
        """Pastes lights, burnt-in dates and signs away from the plates (only when asked for)."""
        rng, s = self.rng, self.size
        if self.lookalike_rate <= 0 or rng.random() >= self.lookalike_rate:
            return
        for _ in range(rng.randint(1, 4)):
            kind = rng.random()
            if kind < 0.45:
                thing = self.renderer.lights(rng)
                tw = math.exp(rng.uniform(math.log(12), math.log(220)))
            elif kind < 0.75:
                thing = self.renderer.overlay(rng)
                tw = thing.shape[1] * math.exp(rng.uniform(math.log(7), math.log(40))) / thing.shape[0]
            else:
                thing = self.renderer.sign(rng)
                tw = math.exp(rng.uniform(math.log(14), math.log(200)))
            th = tw * thing.shape[0] / thing.shape[1]
            cx, cy = rng.uniform(0, s), rng.uniform(0, s)
            if kind >= 0.45 and kind < 0.75 and rng.random() < 0.5:
                # Cameras put the date near an edge.
                cy = pick(rng, [th / 2 + rng.uniform(0, 8), s - th / 2 - rng.uniform(0, 8)])
            if any(not (cx + tw / 2 < b[0] or cx - tw / 2 > b[2] or cy + th / 2 < b[1] or cy - th / 2 > b[3])
                   for b in boxes):
                continue
            if kind < 0.45 or kind >= 0.75:
                quad = random_quad(rng, cx, cy, tw, th)
            else:
                quad = np.array([[cx - tw / 2, cy - th / 2], [cx + tw / 2, cy - th / 2], [cx + tw / 2, cy + th / 2],
                                 [cx - tw / 2, cy + th / 2]], np.float32)
            paste(canvas, thing, quad, rng)

    def synthetic(self):
        rng, s = self.rng, self.size
        canvas, boxes, ignore = self.background()
        boxes = list(boxes)
        for _ in range(rng.randint(0, 3) if rng.random() < 0.3 else 0):
            d = self.renderer.distractor(rng)
            dw = rng.uniform(30, 200)
            dh = dw * d.shape[0] / d.shape[1]
            quad = random_quad(rng, rng.uniform(0, s), rng.uniform(0, s), dw, dh)
            paste(canvas, d, quad, rng)
        self.add_badges(canvas, boxes)
        self.add_lookalikes(canvas, boxes)
        n = pick(rng, [0, 1, 1, 1, 2, 2, 3, 4])
        for _ in range(n):
            plate = self.plate_image()
            ph, pw = plate.shape[:2]
            w = math.exp(rng.uniform(math.log(16), math.log(300)))
            h = w * ph / pw * rng.uniform(0.85, 1.15)
            cx, cy = rng.uniform(w * 0.3, s - w * 0.3), rng.uniform(0, s)
            if any(not (cx + w / 2 < b[0] or cx - w / 2 > b[2] or cy + h / 2 < b[1] or cy - h / 2 > b[3])
                   for b in boxes):
                continue
            if rng.random() < 0.3:
                # A plate holder or bumper behind the plate.
                frame = np.full((ph + 2 * int(ph * 0.15), pw + 2 * int(pw * 0.05), 3),
                                rng.randint(0, 80), np.uint8)
                paste(canvas, frame, random_quad(rng, cx, cy, w * 1.1, h * 1.3), rng)
            box = paste(canvas, plate, random_quad(rng, cx, cy, w, h), rng)
            if box is None:
                continue
            if rng.random() < 0.15:
                # Something in front of part of the plate.
                ox0 = rng.uniform(box[0], box[2])
                ow = (box[2] - box[0]) * rng.uniform(0.05, 0.2)
                colour = rng.randint(0, 255, 3).tolist()
                cv2.rectangle(canvas, (int(ox0), int(box[1] - 5)), (int(ox0 + ow), int(box[3] + 5)), colour, -1)
            boxes.append(np.array(box, np.float32))
        return canvas, boxes, ignore

    def sample(self):
        """(image, plate boxes, boxes to ignore), boxes as x0 y0 x1 y1 in image pixels."""
        rng = self.rng
        if self.hard and rng.random() < self.hard_rate:
            source, region, seen = self.hard[rng.randint(len(self.hard))]
            if isinstance(source, str):
                img, boxes, ignore = self.background_window(source, region, seen)
                self.add_lookalikes(img, boxes)
            else:
                path, boxes = self.photos[source]
                img, boxes, ignore = self.photo_crop(path, boxes, centre=region, seen=seen)
        elif self.photos and rng.random() < 0.5:
            path, boxes = self.photos[rng.randint(len(self.photos))]
            img, boxes, ignore = self.photo_crop(path, boxes)
            self.add_badges(img, boxes)
            self.add_lookalikes(img, boxes)
        else:
            img, boxes, ignore = self.synthetic()
        img = photometric(img, rng)
        s = self.size
        kept = []
        for b in boxes:
            b = np.array(b, np.float32)
            full = max(1e-3, (b[2] - b[0]) * (b[3] - b[1]))
            c = np.array([max(0, b[0]), max(0, b[1]), min(s, b[2]), min(s, b[3])], np.float32)
            if c[2] - c[0] < 3 or c[3] - c[1] < 2:
                continue
            # A plate cut by the image edge counts while most of it is visible.
            if (c[2] - c[0]) * (c[3] - c[1]) / full >= 0.6:
                kept.append(c)
        return img, np.array(kept, np.float32).reshape(-1, 4), np.array(ignore, np.float32).reshape(-1, 4)
