#!/usr/bin/python3
"""Runs `kestrova-cmd --import` on the shared coco8 datasets and checks its answer against an
independent reading of the label files, the class names of the description file and the sizes
in the JPEG headers."""

import argparse
import json
import os
import re
import struct
import subprocess
import sys

PALETTE = ["#4F8A8B", "#C0524A", "#6A8759", "#B08642", "#7A5FB0",
           "#3E7CB1", "#B0527A", "#5E9E7A", "#A86B3E", "#5B6EAE"]
SPLITS = {"train": "train", "val": "validation"}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def jpeg_size(path):
    """(width, height) from the first start-of-frame marker."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:2] == b"\xff\xd8", path
    pos = 2
    while pos + 4 <= len(data):
        if data[pos] != 0xFF:
            pos += 1
            continue
        marker = data[pos + 1]
        if marker in (0xD8, 0x01) or 0xD0 <= marker <= 0xD7 or marker == 0xFF:
            pos += 2 if marker != 0xFF else 1
            continue
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF):
            height, width = struct.unpack(">HH", data[pos + 5:pos + 9])
            return width, height
        pos += 2 + length
    raise ValueError("no frame header in " + path)


def yaml_names(path):
    """The `names` map of a description file written as `  id: name` lines."""
    names = {}
    inside = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if re.match(r"^names:\s*$", line):
                inside = True
                continue
            if inside:
                m = re.match(r"^\s+(\d+):\s*(.*?)\s*$", line)
                if m:
                    names[int(m.group(1))] = m.group(2)
                elif line.strip() and not line.startswith(" "):
                    inside = False
    return names


def dataset(root):
    """Images in path order: (relative path, split, width, height, label rows)."""
    images = []
    for split_dir in sorted(os.listdir(os.path.join(root, "images"))):
        for name in sorted(os.listdir(os.path.join(root, "images", split_dir))):
            rel = split_dir + "/" + name
            width, height = jpeg_size(os.path.join(root, "images", rel))
            label = os.path.join(root, "labels", split_dir, os.path.splitext(name)[0] + ".txt")
            rows = []
            if os.path.exists(label):
                with open(label, encoding="utf-8") as f:
                    rows = [line.split() for line in f if line.strip()]
            images.append((rel, SPLITS[split_dir], width, height, rows))
    return images


def run_import(cmd, folder, source):
    proc = subprocess.run([cmd, "--import", folder, json.dumps(source)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, KESTROVA_LOG="warn"))
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
    if not check(proc.returncode == 0 and lines and "ok" in lines[-1],
                 "import of %s failed: %s %s" % (folder, proc.stdout[-2000:], proc.stderr[-2000:])):
        return [], None
    return [line["progress"] for line in lines[:-1]], lines[-1]["ok"]


def expected_geometry(kind, row, width, height):
    if kind == "box":
        cx, cy, w, h = (float(v) for v in row[1:5])
        return {"type": "box", "x": (cx - w / 2) * width, "y": (cy - h / 2) * height,
                "width": w * width, "height": h * height}
    values = [float(v) for v in row[1:]]
    ring = [{"x": values[i] * width, "y": values[i + 1] * height} for i in range(0, len(values), 2)]
    return {"type": "polygon", "rings": [ring]}


def check_result(name, kind, images, progress, ok, classes):
    check(ok["diagnostics"] == [], "%s: diagnostics %s" % (name, ok["diagnostics"]))
    check(ok["cancelled"] is False, "%s: cancelled" % name)
    check(ok["classes"] == classes, "%s: classes %s" % (name, ok["classes"][:3]))
    got = ok["images"]
    check([(i["relativePath"], i["split"], i["width"], i["height"]) for i in got] ==
          [(rel, split, w, h) for rel, split, w, h, _ in images], "%s: image records %s" % (name, got))
    for record in got:
        check(record["workflowStatus"] == "unreviewed" and record["revision"] == 0 and record["qcTags"] == []
              and "contentHash" not in record, "%s: new record fields %s" % (name, record))
    # Annotations come in image order, each image's in line order.
    expected = []
    for (rel, _, w, h, rows), record in zip(images, got):
        expected += [(record["id"], int(row[0]), expected_geometry(kind, row, w, h)) for row in rows]
    anns = ok["annotations"]
    check(len(anns) == 30, "%s: %d annotations" % (name, len(anns)))
    check([(a["imageId"], a["classId"], a["geometry"]) for a in anns] == expected,
          "%s: annotations differ from the label lines" % name)
    source_format = {"box": "yoloDetection", "polygon": "yoloSegmentation"}[kind]
    creators = {a["createdBy"] for a in anns} | {a["updatedBy"] for a in anns}
    check(len(creators) == 1 and creators.pop().startswith("usr_"), "%s: creators" % name)
    check(all(a["sourceFormat"] == source_format and a["revision"] == 0 and a["attributes"] == {} for a in anns),
          "%s: annotation fields" % name)
    check(len({a["id"] for a in anns}) == len(anns), "%s: annotation ids repeat" % name)
    # One call per recorded image, the last one 8/8/30.
    running = 0
    want = []
    for i, (_, _, _, _, rows) in enumerate(images):
        running += len(rows)
        want.append({"processed": i + 1, "total": len(images), "annotations": running})
    check(progress == want, "%s: progress %s" % (name, progress))
    check(want[-1] == {"processed": 8, "total": 8, "annotations": 30}, "%s: fixture changed" % name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", required=True)
    parser.add_argument("--shared", required=True)
    args = parser.parse_args()
    for name, kind in (("coco8", "box"), ("coco8-seg", "polygon")):
        root = os.path.join(args.shared, "datasets", name)
        images = dataset(root)
        names = yaml_names(os.path.join(root, name + ".yaml"))
        check(len(names) == 80 and sorted(names) == list(range(80)), "%s: the reader found %d names" % (name, len(names)))
        classes = [{"id": i, "name": names[i], "color": PALETTE[p % 10]} for p, i in enumerate(sorted(names))]
        source = {"format": "yolo_detection" if kind == "box" else "yolo_segmentation",
                  "imagesPath": "images", "labelsPath": "labels", "yamlPath": name + ".yaml"}
        progress, ok = run_import(args.cmd, root, source)
        if ok is not None:
            check_result(name, kind, images, progress, ok, classes)
        if kind == "box":
            # Without a description file the classes run from 0 to the largest id in the labels.
            del source["yamlPath"]
            largest = max(int(row[0]) for *_, rows in images for row in rows)
            inferred = [{"id": i, "name": "class_%d" % i, "color": PALETTE[i % 10]} for i in range(largest + 1)]
            progress, ok = run_import(args.cmd, root, source)
            if ok is not None:
                check_result(name + " without yamlPath", kind, images, progress, ok, inferred)
                check(largest == 75, "coco8: largest class id %d" % largest)
    for failure in failures:
        print("FAIL:", failure)
    print("ok" if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
