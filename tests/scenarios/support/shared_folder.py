#!/usr/bin/python3
"""Writes a YOLO-layout dataset of N small JPEGs in 10 folders, one box label each, to stand for
a shared folder before it is initialised as a project.

usage: shared_folder.py OUT_DIR N
"""
import io
import os
import sys

from PIL import Image


def main():
    root, count = sys.argv[1], int(sys.argv[2])
    buffer = io.BytesIO()
    Image.new("RGB", (32, 24), (90, 140, 200)).save(buffer, "JPEG")
    jpeg = buffer.getvalue()
    for i in range(count):
        folder = "part%d" % (i % 10)
        os.makedirs(os.path.join(root, "images", folder), exist_ok=True)
        os.makedirs(os.path.join(root, "labels", folder), exist_ok=True)
        with open(os.path.join(root, "images", folder, "img%05d.jpg" % i), "wb") as f:
            f.write(jpeg)
        with open(os.path.join(root, "labels", folder, "img%05d.txt" % i), "w") as f:
            f.write("0 0.5 0.5 0.25 0.25\n")


if __name__ == "__main__":
    main()
