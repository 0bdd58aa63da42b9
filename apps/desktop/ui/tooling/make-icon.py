#!/usr/bin/python3
"""Draws public/icon.png (512 x 512 RGBA), the raster form of public/logo.svg.

Run by hand with Debian's python3-pil when the logo changes: /usr/bin/python3 tooling/make-icon.py
"""
from pathlib import Path

from PIL import Image, ImageDraw, ImageFilter

SIZE, SS = 512, 4
S = SIZE * SS / 64  # logo units to supersampled pixels
TEAL, VIOLET = (0x4F, 0x8A, 0x8B), (0x7A, 0x5F, 0xB0)


def p(v):
    return v * S


def gradient(size):
    img = Image.new('RGBA', (size, size))
    px = img.load()
    for y in range(size):
        for x in range(size):
            t = min(max(((x + y) / 2 / size - 10 / 64) / (44 / 64), 0), 1)
            px[x, y] = tuple(round(a + (b - a) * t) for a, b in zip(TEAL, VIOLET)) + (255,)
    return img


def strokes(width):
    mask = Image.new('L', (SIZE * SS, SIZE * SS))
    d = ImageDraw.Draw(mask)
    for a, b in (((17, 17), (47, 47)), ((47, 17), (17, 47))):
        d.line([tuple(map(p, a)), tuple(map(p, b))], fill=255, width=round(p(width)))
        for c in (a, b):
            r = p(width) / 2
            d.ellipse([p(c[0]) - r, p(c[1]) - r, p(c[0]) + r, p(c[1]) + r], fill=255)
    return mask


def main():
    big = SIZE * SS
    out = Image.new('RGBA', (big, big), (0, 0, 0, 0))
    grad = gradient(big // 8).resize((big, big), Image.BILINEAR)

    frame = Image.new('L', (big, big))
    fd = ImageDraw.Draw(frame)
    fd.rounded_rectangle([p(6), p(6), p(58), p(58)], radius=p(12), outline=140, width=round(p(2.5)))
    # Dashes: keep every other stretch of the frame by masking with a rotating pattern of wedges.
    dash = Image.new('L', (big, big))
    dd = ImageDraw.Draw(dash)
    for i in range(0, 360, 16):
        dd.pieslice([0, 0, big, big], i, i + 10, fill=255)
    frame = Image.composite(frame, Image.new('L', (big, big)), dash)
    out.paste(Image.new('RGBA', (big, big), TEAL + (255,)), (0, 0), frame)

    glow = strokes(5).filter(ImageFilter.GaussianBlur(p(2.2)))
    out.alpha_composite(Image.composite(grad, Image.new('RGBA', (big, big)), glow.point(lambda v: v * 0.45)))
    out.alpha_composite(Image.composite(grad, Image.new('RGBA', (big, big)), strokes(4)))

    nodes = ImageDraw.Draw(out)
    for cx, cy, r in ((17, 17, 4), (47, 17, 4), (32, 32, 4.5), (17, 47, 4), (47, 47, 4)):
        t = ((cx + cy) / 2 - 10) / 44
        ring = tuple(round(a + (b - a) * t) for a, b in zip(TEAL, VIOLET)) + (255,)
        nodes.ellipse([p(cx - r), p(cy - r), p(cx + r), p(cy + r)], fill=(255, 255, 255, 255), outline=ring,
                      width=round(p(2.5)))

    out.resize((SIZE, SIZE), Image.LANCZOS).save(Path(__file__).resolve().parent.parent / 'public' / 'icon.png')


if __name__ == '__main__':
    main()
