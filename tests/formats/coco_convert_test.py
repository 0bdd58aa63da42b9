#!/usr/bin/python3
"""COCO through `kestrova-cmd --convert`, on the shared datasets and on generated ones.

Usage: coco_convert_test.py --cmd KESTROVA_CMD --shared SHARED_DIR CASE
Every export made here goes through coco_check.py.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import coco_check  # noqa: E402


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def close(a, b, tol=1e-6):
    return abs(a - b) <= tol * max(1.0, abs(a), abs(b))


def convert(cmd, folder, source, to, out, extra=()):
    args = [cmd, "--convert", folder, json.dumps(source), "--to", to, "--out", out, *extra]
    run = subprocess.run(args, capture_output=True, text=True, timeout=300)
    lines = [l for l in run.stdout.splitlines() if l.strip()]
    expect(lines, "no answer from %s; stderr: %s" % (args, run.stderr[-2000:]))
    answer = json.loads(lines[-1])
    return run.returncode, answer


def checked_export(cmd, folder, source, to, out):
    status, answer = convert(cmd, folder, source, to, out)
    expect(status == 0 and "ok" in answer, "convert failed: %s" % answer)
    if to.startswith("coco_"):
        errors = coco_check.check(out)
        expect(not errors, "coco_check: %s" % errors)
    return answer["ok"]


def load(out):
    with open(os.path.join(out, "annotations.json"), encoding="utf-8") as f:
        return json.load(f)


def yaml_names(shared, name, yaml_file):
    names = []
    with open(os.path.join(shared, "datasets", name, yaml_file), encoding="utf-8") as f:
        inside = False
        for line in f:
            if line.startswith("names:"):
                inside = True
                continue
            if inside:
                if not line.startswith("  "):
                    break
                names.append(line.split(":", 1)[1].strip())
    return names


def source_lines(dataset, relative_image):
    label = os.path.join(dataset, "labels", os.path.splitext(relative_image)[0] + ".txt")
    with open(label, encoding="utf-8") as f:
        return [l.split() for l in f if l.strip()]


def check_real(shared, doc, name, yaml_file, out, per_line):
    dataset = os.path.join(shared, "datasets", name)
    names = yaml_names(shared, name, yaml_file)
    expect(len(names) == 80, "80 names in %s" % yaml_file)
    expect(doc["categories"] == [{"id": i, "name": n} for i, n in enumerate(names)], "the 80 categories in class order")
    by_image = {}
    for ann in doc["annotations"]:
        by_image.setdefault(ann["image_id"], []).append(ann)
    expect(len(doc["images"]) == 8, "eight images")
    total = 0
    for img in doc["images"]:
        src = os.path.join(dataset, "images", img["file_name"])
        with open(src, "rb") as a, open(os.path.join(out, "images", img["file_name"]), "rb") as b:
            expect(a.read() == b.read(), "%s copied byte for byte" % img["file_name"])
        with Image.open(src) as im:
            W, H = im.size
        expect((img["width"], img["height"]) == (W, H), "%s size" % img["file_name"])
        lines = source_lines(dataset, img["file_name"])
        anns = by_image.get(img["id"], [])
        expect(len(anns) == len(lines), "%s: %d annotations for %d lines" % (img["file_name"], len(anns), len(lines)))
        for fields, ann in zip(lines, anns):
            expect(ann["category_id"] == int(fields[0]), "class of %s" % ann)
            expect(ann["iscrowd"] == 0, "iscrowd 0")
            per_line([float(v) for v in fields[1:]], W, H, ann)
            total += 1
    expect(total > 0, "annotations were written")


def box_line(values, W, H, ann):
    cx, cy, w, h = values
    want = [W * (cx - w / 2), H * (cy - h / 2), w * W, h * H]
    expect(all(close(a, b) for a, b in zip(ann["bbox"], want)), "bbox %s, want %s" % (ann["bbox"], want))
    expect(close(ann["area"], ann["bbox"][2] * ann["bbox"][3], 1e-12), "area = width x height: %s" % ann)


def shoelace(ring):
    s = 0.0
    for i in range(0, len(ring), 2):
        x1, y1 = ring[i], ring[i + 1]
        x2, y2 = ring[(i + 2) % len(ring)], ring[(i + 3) % len(ring)]
        s += x1 * y2 - x2 * y1
    return abs(s) / 2


def polygon_line(values, W, H, ann):
    want = [v * (W if k % 2 == 0 else H) for k, v in enumerate(values)]
    expect(len(ann["segmentation"]) == 1, "one ring")
    ring = ann["segmentation"][0]
    expect(len(ring) == len(want) and all(close(a, b) for a, b in zip(ring, want)), "ring %s" % ring[:6])
    xs, ys = ring[0::2], ring[1::2]
    bbox = [min(xs), min(ys), max(xs) - min(xs), max(ys) - min(ys)]
    expect(all(close(a, b) for a, b in zip(ann["bbox"], bbox)), "bbox is the ring's extent")
    expect(close(ann["area"], shoelace(ring), 1e-9), "area %s is the shoelace area %s" % (ann["area"], shoelace(ring)))


def case_coco8_detection(cmd, shared, tmp):
    out = os.path.join(tmp, "out")
    source = {"format": "yolo_detection", "imagesPath": "images", "labelsPath": "labels", "yamlPath": "coco8.yaml"}
    checked_export(cmd, os.path.join(shared, "datasets", "coco8"), source, "coco_detection", out)
    check_real(shared, load(out), "coco8", "coco8.yaml", out, box_line)


def case_coco8_seg_polygon(cmd, shared, tmp):
    out = os.path.join(tmp, "out")
    source = {"format": "yolo_segmentation", "imagesPath": "images", "labelsPath": "labels",
              "yamlPath": "coco8-seg.yaml"}
    checked_export(cmd, os.path.join(shared, "datasets", "coco8-seg"), source, "coco_polygon", out)
    check_real(shared, load(out), "coco8-seg", "coco8-seg.yaml", out, polygon_line)


def make_coco_dataset(root, polygons):
    """Images under images/ and one annotation file in annotations/, with faults the import reports."""
    os.makedirs(os.path.join(root, "images", "train"))
    for name, size in (("a.png", (64, 48)), ("b.png", (32, 32)), ("train/c.png", (20, 10))):
        Image.new("RGB", size, (10, 20, 30)).save(os.path.join(root, "images", name))
    images = [{"id": 10, "file_name": "a.png", "width": 64, "height": 48},
              {"id": 11, "file_name": "b.png", "width": 30, "height": 32},
              {"id": "12", "file_name": "bad.png"},
              {"id": 13, "file_name": "train/c.png"},
              {"id": 14, "file_name": "../outside.png"}]
    shapes = [[[1, 2, 30, 2, 30, 40, 1, 40], [5, 5, 10, 5, 10, 10]], [[0.5, 0.5, 20, 0.5, 10, 30]],
              [[2, 2, 18, 2, 18, 8, 2, 8]]] if polygons else [[1, 2, 29, 38.5], [0.5, 0.5, 19.5, 30], [2, 2, 16, 6]]
    key = "segmentation" if polygons else "bbox"
    annotations = [{"id": 1, "image_id": 10, "category_id": 7, key: shapes[0], "iscrowd": 1},
                   {"id": 2, "image_id": 11, "category_id": 3, key: shapes[1], "iscrowd": 0},
                   {"id": 3, "image_id": 13, "category_id": 7, key: shapes[2]},
                   {"id": 4, "image_id": 14, "category_id": 7, key: shapes[2]},
                   {"id": 5, "image_id": 10, "category_id": 99, key: shapes[2]},
                   {"id": 6, "image_id": 10, "category_id": 3}]
    doc = {"info": {"description": "generated"}, "licenses": [], "images": images, "annotations": annotations,
           "categories": [{"id": 7, "name": "cat", "supercategory": "animal"}, {"id": 3, "name": "dog"}]}
    os.makedirs(os.path.join(root, "annotations"))
    with open(os.path.join(root, "annotations", "instances_train.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f)
    return shapes


def check_round_trip(cmd, tmp, polygons):
    root = os.path.join(tmp, "dataset")
    shapes = make_coco_dataset(root, polygons)
    fmt = "coco_polygon" if polygons else "coco_detection"
    out = os.path.join(tmp, "out")
    answer = checked_export(cmd, root, {"format": fmt, "imagesPath": "images", "cocoPath": "annotations"}, fmt, out)
    label = "instances_train.json"
    diagnostics = [(d["severity"], d["message"], d["file"]) for d in answer["diagnostics"]]
    expect(diagnostics == [
        ("error", "image #3 is malformed and was skipped", label),
        ("error", "annotation #6 is malformed and was skipped", label),
        ("warning", "declared dimensions 30x32 do not match actual image dimensions 32x32; using actual dimensions",
         "b.png"),
        ("error", "image path leaves the images folder; move the image inside it", "../outside.png"),
        ("error", "annotation references unknown or unimportable image_id 14", label),
        ("error", "annotation references unknown category_id 99", label),
    ], "diagnostics in order: %s" % diagnostics)
    expect([(c["id"], c["name"]) for c in answer["classes"]] == [(7, "cat"), (3, "dog")], "classes keep their ids")
    # train/c.png by its path; a.png and b.png, whose paths name no split, by their file's name.
    expect([i["split"] for i in answer["images"]] == ["train", "train", "train"], "splits from the paths, else the file")
    doc = load(out)
    expect([(i["file_name"], i["width"], i["height"]) for i in doc["images"]] ==
           [("a.png", 64, 48), ("b.png", 32, 32), ("train/c.png", 20, 10)], "images %s" % doc["images"])
    expect(doc["categories"] == [{"id": 7, "name": "cat"}, {"id": 3, "name": "dog"}], "categories")
    anns = doc["annotations"]
    expect([(a["image_id"], a["category_id"], a["iscrowd"]) for a in anns] == [(1, 7, 1), (2, 3, 0), (3, 7, 0)],
           "ids and crowd flags: %s" % anns)
    for ann, shape in zip(anns, shapes):
        if polygons:
            expect(ann["segmentation"] == [[float(v) for v in ring] for ring in shape], "rings kept")
        else:
            expect(ann["bbox"] == [float(v) for v in shape], "boxes kept")
    # Written again from the export, it stays the same document.
    again = os.path.join(tmp, "again")
    checked_export(cmd, out, {"format": fmt, "imagesPath": "images", "cocoPath": "annotations.json"}, fmt, again)
    with open(os.path.join(out, "annotations.json"), "rb") as a, open(os.path.join(again, "annotations.json"), "rb") as b:
        expect(a.read() == b.read(), "a second round trip writes the same bytes")


def case_coco_detection_round_trip(cmd, shared, tmp):
    check_round_trip(cmd, tmp, polygons=False)


def case_coco_polygon_round_trip(cmd, shared, tmp):
    check_round_trip(cmd, tmp, polygons=True)


def case_coco_to_yolo(cmd, shared, tmp):
    root = os.path.join(tmp, "dataset")
    make_coco_dataset(root, polygons=False)
    out = os.path.join(tmp, "out")
    checked_export(cmd, root, {"format": "coco_detection", "imagesPath": "images", "cocoPath": "annotations"},
                   "yolo_detection", out)
    with open(os.path.join(out, "labels", "a.txt"), encoding="utf-8") as f:
        cls, cx, cy, w, h = f.read().split()
    expect(cls in ("0", "1", "7") and close(float(cx), (1 + 29 / 2) / 64) and close(float(w), 29 / 64), "the box as a YOLO line")
    expect(os.path.isfile(os.path.join(out, "data.yaml")), "data.yaml written")


def case_cancelled_export(cmd, shared, tmp):
    out = os.path.join(tmp, "out")
    source = {"format": "yolo_detection", "imagesPath": "images", "labelsPath": "labels", "yamlPath": "coco8.yaml"}
    status, answer = convert(cmd, os.path.join(shared, "datasets", "coco8"), source, "coco_polygon", out,
                             ("--cancel-after", "2"))
    expect(status == 0, "a cancelled export is no error: %s" % answer)
    export = answer["ok"]["export"]
    expect(export["cancelled"] and export["imagesWritten"] == 2, "stopped before the third image: %s" % export)
    expect(len(export["warnings"]) > 0 and export["annotationsWritten"] == 0, "boxes have no polygon form")
    expect(not os.path.exists(os.path.join(out, "annotations.json")), "no document after a cancel")
    expect(sorted(os.listdir(os.path.join(out, "images", "train"))) == ["000000000009.jpg", "000000000025.jpg"],
           "the first two images copied")


def case_no_coco_files(cmd, shared, tmp):
    root = os.path.join(tmp, "dataset")
    os.makedirs(os.path.join(root, "images"))
    os.makedirs(os.path.join(root, "annotations"))
    out = os.path.join(tmp, "out")
    status, answer = convert(cmd, root, {"format": "coco_polygon", "imagesPath": "images", "cocoPath": "annotations"},
                             "coco_polygon", out)
    expect(status == 0, "an empty discovery is no failure: %s" % answer)
    ok = answer["ok"]
    expect(ok["images"] == [] and ok["annotations"] == [] and ok["classes"] == [], "nothing imported")
    expect(ok["diagnostics"] == [{"severity": "error", "message": "no COCO annotation files found",
                                  "file": os.path.join(root, "annotations")}], "the one diagnostic: %s" % ok)
    errors = coco_check.check(out)
    expect(not errors, "coco_check: %s" % errors)
    status, answer = convert(cmd, root, {"format": "coco_detection", "imagesPath": "images"}, "coco_detection",
                             os.path.join(tmp, "out2"))
    expect(status == 1 and answer == {"error": {"message": "COCO detection import requires coco_path"}},
           "a source without cocoPath: %s" % answer)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", required=True)
    parser.add_argument("--shared", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="coco-convert-")
    try:
        CASES[args.case](args.cmd, os.path.abspath(args.shared), tmp)
    except Failure as e:
        print("FAILED %s: %s" % (args.case, e))
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
