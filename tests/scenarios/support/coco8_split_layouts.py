#!/usr/bin/python3
"""Writes coco8 as COCO annotation files split by subset, in the layouts other tools ship.

usage: coco8_split_layouts.py COCO8_DIR OUT_DIR LAYOUT [SPLIT...]

COCO8_DIR is the YOLO dataset (images/{train,val}, labels/{train,val}, coco8.yaml). Every
image's "file_name" is its bare file name, as COCO writes it. LAYOUT is one of:
  coco2017      annotations/instances_<s>2017.json with <s>2017/ (polygon segmentations)
  images-split  annotations/instances_<s>.json with images/<s>/ (boxes, "segmentation": [])
  split-folders annotations/instances_<s>.json with <s>/ (boxes, no "segmentation")
  COCO2017      as coco2017, the folders upper-case (TRAIN2017/)
  Coco2017      as coco2017, the folders capitalised (Train2017/)
  images-SPLIT  as images-split, the folders upper-case (images/TRAIN/)
  coco2014      annotations/instances_<s>2014.json with <s>2014/ (polygon segmentations)
  keypoints     annotations/person_keypoints_<s>2017.json with images/<s>2017/ (polygons and
                17 keypoints each)
  panoptic      annotations/panoptic_<s>2017.json with images/<s>2017/ (segments_info, the
                segment PNGs not written)
The splits written are SPLIT... (train and val by default).
"""
import json
import os
import re
import shutil
import sys

from PIL import Image


def class_names(yaml_path):
    names, inside = {}, False
    with open(yaml_path, encoding="utf-8") as f:
        for line in f:
            if re.match(r"^names:\s*$", line):
                inside = True
                continue
            m = re.match(r"^\s+(\d+):\s*(.*?)\s*$", line) if inside else None
            if m:
                names[int(m.group(1))] = m.group(2)
            elif inside and line.strip() and not line.startswith(" "):
                inside = False
    return names


def annotations_of(label_path, width, height, segmentation):
    out = []
    with open(label_path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) != 5:
                continue
            cls = int(parts[0])
            cx, cy, w, h = (float(v) for v in parts[1:])
            x, y, bw, bh = (cx - w / 2) * width, (cy - h / 2) * height, w * width, h * height
            item = {"category_id": cls + 1, "bbox": [x, y, bw, bh], "area": bw * bh, "iscrowd": 0}
            if segmentation == "polygon":
                # The box's outline with a point halfway along its top: five points.
                item["segmentation"] = [[x, y, x + bw / 2, y, x + bw, y, x + bw, y + bh, x, y + bh]]
            elif segmentation == "empty":
                item["segmentation"] = []
            if segmentation == "keypoints":
                item["segmentation"] = [[x, y, x + bw / 2, y, x + bw, y, x + bw, y + bh, x, y + bh]]
                item["num_keypoints"] = 17
                item["keypoints"] = [v for i in range(17) for v in (x + bw * i / 17, y + bh / 2, 2)]
            out.append(item)
    return out


def panoptic_of(image, annotations):
    """One panoptic record: the image's segments, each an annotation's box."""
    segments = [{"id": i + 1, "category_id": a["category_id"], "bbox": a["bbox"], "area": a["area"],
                 "iscrowd": 0} for i, a in enumerate(annotations)]
    return {"image_id": image["id"], "file_name": os.path.splitext(image["file_name"])[0] + ".png",
            "segments_info": segments}


def main():
    coco8, out, layout = sys.argv[1], sys.argv[2], sys.argv[3]
    splits = sys.argv[4:] or ["train", "val"]
    folder_of, file_of, segmentation = {
        "coco2017": (lambda s: f"{s}2017", lambda s: f"instances_{s}2017.json", "polygon"),
        "images-split": (lambda s: f"images/{s}", lambda s: f"instances_{s}.json", "empty"),
        "split-folders": (lambda s: s, lambda s: f"instances_{s}.json", None),
        "COCO2017": (lambda s: f"{s.upper()}2017", lambda s: f"instances_{s}2017.json", "polygon"),
        "Coco2017": (lambda s: f"{s.capitalize()}2017", lambda s: f"instances_{s}2017.json", "polygon"),
        "images-SPLIT": (lambda s: f"images/{s.upper()}", lambda s: f"instances_{s}.json", "empty"),
        "coco2014": (lambda s: f"{s}2014", lambda s: f"instances_{s}2014.json", "polygon"),
        "keypoints": (lambda s: f"images/{s}2017", lambda s: f"person_keypoints_{s}2017.json", "keypoints"),
        "panoptic": (lambda s: f"images/{s}2017", lambda s: f"panoptic_{s}2017.json", "panoptic"),
    }[layout]
    names = class_names(os.path.join(coco8, "coco8.yaml"))
    categories = [{"id": i + 1, "name": n, "supercategory": "none"} for i, n in sorted(names.items())]
    os.makedirs(os.path.join(out, "annotations"))
    image_id = annotation_id = 0
    for split in splits:
        source = os.path.join(coco8, "images", split)
        target = os.path.join(out, folder_of(split))
        os.makedirs(target)
        document = {"info": {"description": f"coco8 {split}"}, "images": [], "annotations": [], "categories": categories}
        for name in sorted(os.listdir(source)):
            shutil.copy(os.path.join(source, name), os.path.join(target, name))
            width, height = Image.open(os.path.join(source, name)).size
            image_id += 1
            document["images"].append({"id": image_id, "file_name": name, "width": width, "height": height})
            label = os.path.join(coco8, "labels", split, os.path.splitext(name)[0] + ".txt")
            items = annotations_of(label, width, height, segmentation)
            if segmentation == "panoptic":
                document["annotations"].append(panoptic_of(document["images"][-1], items))
                continue
            for item in items:
                annotation_id += 1
                document["annotations"].append(dict(id=annotation_id, image_id=image_id, **item))
        with open(os.path.join(out, "annotations", file_of(split)), "w", encoding="utf-8") as f:
            json.dump(document, f)


if __name__ == "__main__":
    main()
