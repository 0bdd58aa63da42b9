#!/usr/bin/python3
"""Independent check of a COCO export folder: annotations.json and images/.

Stands in for the checks of the COCO API, which Debian does not package: the document's shape,
keys and JSON types, ids, references, boxes, polygons, areas and crowd flags, the listed image
files, and finally that the document is written byte for byte by the export's writing rules.

Usage: coco_check.py EXPORT_DIR    (exit status 0 when every check holds)
"""

import decimal
import json
import math
import os
import sys

TOP_KEYS = ["images", "annotations", "categories"]
IMAGE_KEYS = ["id", "file_name", "width", "height"]
DETECTION_KEYS = ["id", "image_id", "category_id", "bbox", "area", "iscrowd"]
POLYGON_KEYS = ["id", "image_id", "category_id", "segmentation", "bbox", "area", "iscrowd"]
CATEGORY_KEYS = ["id", "name"]


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def is_number(v):
    return is_int(v) or isinstance(v, float)


def number_text(v):
    """A float by the writing rules: shortest digits, fixed for decimal exponents -5..15."""
    if v is None:
        return "null"
    if v == 0:
        return "-0.0" if math.copysign(1.0, v) < 0 else "0.0"
    sign, all_digits, exponent = decimal.Decimal(repr(v)).as_tuple()
    point = len(all_digits) + exponent  # digits before the decimal point
    digits = "".join(map(str, all_digits)).lstrip("0").rstrip("0") or "0"
    point -= len(all_digits) - len("".join(map(str, all_digits)).lstrip("0"))
    e = point - 1
    out = "-" if sign else ""
    if -5 <= e <= 15:
        if point <= 0:
            out += "0." + "0" * (-point) + digits
        elif point >= len(digits):
            out += digits + "0" * (point - len(digits)) + ".0"
        else:
            out += digits[:point] + "." + digits[point:]
    else:
        out += digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        out += "e" + ("+" if e >= 0 else "-") + str(abs(e))
    return out


def string_text(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[ch])
        elif c < 0x20:
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


FLOAT_KEYS = {"bbox", "area", "segmentation"}


def write(value, depth, key=None):
    pad = "  " * (depth + 1)
    end = "  " * depth
    if isinstance(value, dict):
        if not value:
            return "{}"
        parts = [pad + string_text(k) + ": " + write(v, depth + 1, k) for k, v in value.items()]
        return "{\n" + ",\n".join(parts) + "\n" + end + "}"
    if isinstance(value, list):
        if not value:
            return "[]"
        return "[\n" + ",\n".join(pad + write(v, depth + 1, key) for v in value) + "\n" + end + "]"
    if isinstance(value, str):
        return string_text(value)
    if key in FLOAT_KEYS:
        return number_text(value)
    if is_int(value):
        return str(value)
    return number_text(value)


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in %r" % keys)
    return dict(pairs)


def check(export_dir):
    errors = []
    path = os.path.join(export_dir, "annotations.json")
    with open(path, "rb") as f:
        raw = f.read()
    try:
        doc = json.loads(raw.decode("utf-8"), object_pairs_hook=no_duplicates)
    except ValueError as e:
        return ["annotations.json does not parse: %s" % e]

    def fail(msg):
        errors.append(msg)

    if not isinstance(doc, dict) or list(doc.keys()) != TOP_KEYS:
        return ["top-level keys are %r, expected %r" % (list(doc) if isinstance(doc, dict) else doc, TOP_KEYS)]

    images, annotations, categories = doc["images"], doc["annotations"], doc["categories"]
    for name, lst in (("images", images), ("annotations", annotations), ("categories", categories)):
        if not isinstance(lst, list):
            return ["%s is not a list" % name]

    for i, img in enumerate(images):
        if not isinstance(img, dict) or list(img) != IMAGE_KEYS:
            fail("image %d has keys %r" % (i, list(img) if isinstance(img, dict) else img))
            continue
        if not (is_int(img["id"]) and is_int(img["width"]) and is_int(img["height"]) and isinstance(img["file_name"], str)):
            fail("image %d has a field of the wrong type: %r" % (i, img))
        elif not os.path.isfile(os.path.join(export_dir, "images", img["file_name"])):
            fail("image %d: images/%s is missing" % (i, img["file_name"]))
    image_ids = [img.get("id") for img in images if isinstance(img, dict)]
    if sorted(image_ids) != list(range(1, len(images) + 1)):
        fail("image ids are not unique and 1..%d: %r" % (len(images), image_ids[:20]))

    category_ids = set()
    for i, cat in enumerate(categories):
        if not isinstance(cat, dict) or list(cat) != CATEGORY_KEYS:
            fail("category %d has keys %r" % (i, list(cat) if isinstance(cat, dict) else cat))
        elif not (is_int(cat["id"]) and isinstance(cat["name"], str)):
            fail("category %d has a field of the wrong type: %r" % (i, cat))
        else:
            category_ids.add(cat["id"])

    kinds = set()
    listed_images = set(image_ids)
    for i, ann in enumerate(annotations):
        keys = list(ann) if isinstance(ann, dict) else None
        if keys not in (DETECTION_KEYS, POLYGON_KEYS):
            fail("annotation %d has keys %r" % (i, keys))
            continue
        kinds.add(tuple(keys))
        if not all(is_int(ann[k]) for k in ("id", "image_id", "category_id", "iscrowd")):
            fail("annotation %d has an integer field of the wrong type: %r" % (i, ann))
            continue
        if ann["image_id"] not in listed_images:
            fail("annotation %d refers to image %r, which is not listed" % (i, ann["image_id"]))
        if categories and ann["category_id"] not in category_ids:
            fail("annotation %d refers to category %r, which is not listed" % (i, ann["category_id"]))
        bbox = ann["bbox"]
        if not (isinstance(bbox, list) and len(bbox) == 4 and all(v is None or isinstance(v, float) for v in bbox)):
            fail("annotation %d: bbox %r is not four numbers or null" % (i, bbox))
        area = ann["area"]
        if not (area is None or (isinstance(area, float) and area >= 0)):
            fail("annotation %d: area %r is not a number >= 0" % (i, area))
        if ann["iscrowd"] not in (0, 1):
            fail("annotation %d: iscrowd %r is not 0 or 1" % (i, ann["iscrowd"]))
        if "segmentation" in ann:
            seg = ann["segmentation"]
            ok = isinstance(seg, list) and all(
                isinstance(r, list) and len(r) >= 6 and len(r) % 2 == 0 and all(isinstance(v, float) for v in r)
                for r in seg)
            if not ok:
                fail("annotation %d: segmentation %r is not flat lists of an even count >= 6 of numbers" % (i, seg))
    if len(kinds) > 1:
        fail("annotations mix the detection and polygon forms")
    ann_ids = [a.get("id") for a in annotations if isinstance(a, dict)]
    if sorted(ann_ids) != list(range(1, len(annotations) + 1)):
        fail("annotation ids are not unique and 1..%d" % len(annotations))

    expected = write(doc, 0).encode("utf-8")
    if expected != raw:
        at = next((k for k in range(min(len(expected), len(raw))) if expected[k] != raw[k]), min(len(expected), len(raw)))
        fail("annotations.json is not written by the writing rules: first difference at byte %d: file %r, rules %r"
             % (at, raw[max(0, at - 30):at + 30], expected[max(0, at - 30):at + 30]))
    return errors


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    errors = check(sys.argv[1])
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
