#!/usr/bin/python3
"""Writes a COCO dataset laid out as annotation tools export it: OUT_DIR/images with three
images and OUT_DIR/annotations/instances_default.json.

usage: coco_boxes.py OUT_DIR boxes|mixed|late-polygons

boxes: six box annotations, each with "segmentation": [] and "iscrowd": 0, as tools write boxes.
mixed: two polygons, two boxes with "segmentation": [], two boxes without the key and one crowd
region given as a run-length mask with its box: seven annotations, every one with a valid box.
late-polygons: 17,000 boxes on the first two images, each with "segmentation": [] and a comment
of 1,000 characters among its attributes (about 18 MiB), then two polygons on the third image.
"""
import json
import os
import sys

from PIL import Image

SIZES = {1: (64, 48), 2: (32, 32), 3: (40, 30)}


def box(image_id, category_id, bbox, **extra):
    return dict({"image_id": image_id, "category_id": category_id, "bbox": bbox, "area": bbox[2] * bbox[3]}, **extra)


def annotations(kind):
    if kind == "late-polygons":
        attributes = {"occluded": False, "comment": "x" * 1000}
        listed = [box(1 + n % 2, 1, [1, 1, 8, 8], segmentation=[], iscrowd=0, attributes=attributes)
                  for n in range(17000)]
        return listed + [box(3, 2, [2, 2, 10, 10], segmentation=[[2, 2, 12, 2, 12, 12]], iscrowd=0),
                         box(3, 1, [20, 5, 10, 20], segmentation=[[20, 5, 30, 5, 30, 25, 20, 25]], iscrowd=0)]
    if kind == "boxes":
        boxes = [(1, 1, [4, 4, 16, 12]), (1, 2, [30, 10, 12, 20]), (2, 1, [1, 2, 10, 8]),
                 (2, 2, [12, 12, 6.5, 6]), (3, 1, [0, 0, 40, 30]), (3, 2, [5, 5, 10, 10])]
        return [box(i, c, b, segmentation=[], iscrowd=0) for i, c, b in boxes]
    return [
        box(1, 1, [4, 4, 16, 12], segmentation=[[4, 4, 20, 4, 20, 16]], iscrowd=0),
        box(1, 2, [30, 10, 12, 20], segmentation=[], iscrowd=0),
        box(1, 1, [40, 20, 10, 10], segmentation={"counts": [0, 12, 40], "size": [48, 64]}, iscrowd=1),
        box(2, 2, [1, 2, 10, 8]),
        box(2, 1, [2, 20, 10, 10], segmentation=[[2, 20, 12, 20, 12, 30, 2, 30]], iscrowd=0),
        box(3, 1, [5, 5, 20, 10], segmentation=[], iscrowd=0),
        box(3, 2, [1, 1, 8, 8], iscrowd=0),
    ]


def main():
    root, kind = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.join(root, "images"))
    os.makedirs(os.path.join(root, "annotations"))
    images = []
    for image_id, (w, h) in SIZES.items():
        name = f"frame_{image_id:06}.png"
        Image.new("RGB", (w, h), (40 * image_id, 90, 160)).save(os.path.join(root, "images", name))
        images.append({"id": image_id, "file_name": name, "width": w, "height": h})
    listed = annotations(kind)
    for n, a in enumerate(listed, 1):
        a["id"] = n
    document = {
        "licenses": [{"name": "", "id": 0, "url": ""}],
        "info": {"description": "", "version": ""},
        "categories": [{"id": 1, "name": "person", "supercategory": ""}, {"id": 2, "name": "car", "supercategory": ""}],
        "images": images,
        "annotations": listed,
    }
    with open(os.path.join(root, "annotations", "instances_default.json"), "w") as f:
        json.dump(document, f)


if __name__ == "__main__":
    main()
