#!/usr/bin/python3
"""Writes a YOLO oriented-box dataset whose rows are not all rectangles, as public ones are not.

usage: obb_dataset.py OUT_DIR

OUT_DIR/images/train holds a.png (200 x 100) and b.png (100 x 100), OUT_DIR/labels/train their
label files, OUT_DIR/data.yaml two classes. a.txt: a rectangle, a kite whose fourth corner lies
10 px right of the rectangle's, and a parallelogram; b.txt: a square turned by 45 degrees.
"""
import os
import sys

from PIL import Image


def row(cls, corners, w, h):
    return f"{cls} " + " ".join(f"{x / w:.6f} {y / h:.6f}" for x, y in corners)


def main():
    root = sys.argv[1]
    for folder in ("images/train", "labels/train"):
        os.makedirs(os.path.join(root, folder))
    Image.new("RGB", (200, 100), (30, 60, 90)).save(os.path.join(root, "images/train/a.png"))
    Image.new("RGB", (100, 100), (90, 60, 30)).save(os.path.join(root, "images/train/b.png"))
    a = [row(0, [(140, 60), (180, 60), (180, 90), (140, 90)], 200, 100),
         row(1, [(20, 10), (60, 10), (60, 30), (30, 30)], 200, 100),
         row(0, [(100, 50), (140, 50), (150, 70), (110, 70)], 200, 100)]
    with open(os.path.join(root, "labels/train/a.txt"), "w") as f:
        f.write("\n".join(a) + "\n")
    with open(os.path.join(root, "labels/train/b.txt"), "w") as f:
        f.write(row(1, [(50, 20), (70, 40), (50, 60), (30, 40)], 100, 100) + "\n")
    with open(os.path.join(root, "data.yaml"), "w") as f:
        f.write("train: images/train\nval: images/train\nnames:\n  0: ship\n  1: plane\n")


if __name__ == "__main__":
    main()
