#!/usr/bin/python3
"""Writes a YOLO pose dataset laid out as public ones are: a description file named after the
dataset (mypose.yaml, with kpt_shape [17, 3]) beside images/ and labels/.

usage: pose_dataset.py OUT_DIR

OUT_DIR/images/{train,val} hold 64 x 48 JPEGs (three and two); each label file has one to three
lines of 56 tokens: class, box centre and size, then 17 keypoints as x, y, visibility (0, 1 or
2; a keypoint that is not labelled stands at 0 0).
"""
import os
import random
import sys

from PIL import Image

KEYPOINTS = 17


def line(rng, cls):
    cx, cy, w, h = rng.uniform(0.3, 0.7), rng.uniform(0.3, 0.7), rng.uniform(0.1, 0.4), rng.uniform(0.1, 0.4)
    tokens = [str(cls), f"{cx:.6f}", f"{cy:.6f}", f"{w:.6f}", f"{h:.6f}"]
    for _ in range(KEYPOINTS):
        v = rng.choice([0, 1, 2, 2])
        x, y = (0.0, 0.0) if v == 0 else (rng.uniform(cx - w / 2, cx + w / 2), rng.uniform(cy - h / 2, cy + h / 2))
        tokens += [f"{x:.6f}", f"{y:.6f}", str(v)]
    return " ".join(tokens)


def main():
    root = sys.argv[1]
    rng = random.Random(17)
    for split, count in (("train", 3), ("val", 2)):
        os.makedirs(os.path.join(root, "images", split))
        os.makedirs(os.path.join(root, "labels", split))
        for i in range(count):
            name = f"{split}_{i}"
            Image.new("RGB", (64, 48), (40 * i, 90, 160)).save(os.path.join(root, "images", split, name + ".jpg"))
            lines = [line(rng, rng.choice([0, 1])) for _ in range(1 + (i % 3))]
            with open(os.path.join(root, "labels", split, name + ".txt"), "w") as f:
                f.write("\n".join(lines) + "\n")
    with open(os.path.join(root, "mypose.yaml"), "w") as f:
        f.write("path:\ntrain: images/train\nval: images/val\ntest:\n\nkpt_shape: [17, 3]\n"
                "flip_idx: [0, 2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11, 14, 13, 16, 15]\n\nnames:\n  0: person\n  1: robot\n")


if __name__ == "__main__":
    main()
