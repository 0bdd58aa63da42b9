#!/usr/bin/python3
"""Writes a COCO dataset whose annotation file has a name of its own, as public samples do.

usage: coco_sample.py OUT_DIR

OUT_DIR/images holds a.png (64 x 48) and b.png (32 x 32); OUT_DIR/sample.json lists them with two
categories and six annotations: two polygons with their boxes, a crowd region (a run-length
mask with its box), two annotations with a box only, and one whose box is degenerate.
"""
import json
import os
import sys

from PIL import Image


def main():
    root = sys.argv[1]
    os.makedirs(os.path.join(root, "images"))
    Image.new("RGB", (64, 48), (90, 120, 160)).save(os.path.join(root, "images", "a.png"))
    Image.new("RGB", (32, 32), (160, 90, 40)).save(os.path.join(root, "images", "b.png"))
    annotations = [
        {"id": 1, "image_id": 1, "category_id": 1, "segmentation": [[4, 4, 20, 4, 20, 16]], "bbox": [4, 4, 16, 12], "area": 96, "iscrowd": 0},
        {"id": 2, "image_id": 1, "category_id": 1, "segmentation": {"counts": [0, 12, 40], "size": [48, 64]}, "bbox": [30, 10, 12, 20], "area": 120, "iscrowd": 1},
        {"id": 3, "image_id": 2, "category_id": 2, "bbox": [1, 2, 10, 8], "area": 80, "iscrowd": 0},
        {"id": 4, "image_id": 2, "category_id": 1, "bbox": [12, 12, 6.5, 6], "area": 39},
        {"id": 5, "image_id": 2, "category_id": 2, "segmentation": [[2, 20, 12, 20, 12, 30, 2, 30]], "bbox": [2, 20, 10, 10], "area": 100, "iscrowd": 0},
        {"id": 6, "image_id": 2, "category_id": 2, "bbox": [5, 5, 0, 4], "area": 0, "iscrowd": 0},
    ]
    document = {
        "info": {"description": "a sample"},
        "images": [{"id": 1, "file_name": "a.png", "width": 64, "height": 48},
                   {"id": 2, "file_name": "b.png", "width": 32, "height": 32}],
        "annotations": annotations,
        "categories": [{"id": 1, "name": "person"}, {"id": 2, "name": "car"}],
    }
    with open(os.path.join(root, "sample.json"), "w") as f:
        json.dump(document, f, indent=1)


if __name__ == "__main__":
    main()
