"""kestrova-cmd --convert on the shared YOLO datasets and on generated oriented-box and pose sets.

Every dataset is read and written back; the copies, the description file and each label line are
compared with the source.
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

ARGS = None


def run(folder, source, to, out, *extra):
    proc = subprocess.run(
        [ARGS.cmd, "--convert", str(folder), json.dumps(source), "--to", to, "--out", str(out), *extra],
        capture_output=True, text=True, timeout=300)
    lines = proc.stdout.strip().splitlines()
    assert len(lines) == 1, f"one JSON line expected, got {proc.stdout!r} / {proc.stderr!r}"
    return proc.returncode, json.loads(lines[0])


def png(path, width, height):
    """A grey PNG of the given size, without any imaging library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + b"\x80" * width for _ in range(height))
    body = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + body + chunk(b"IEND", b""))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def label_files(root):
    out = {}
    for base, _, files in os.walk(root):
        for name in files:
            if name.endswith(".txt"):
                full = os.path.join(base, name)
                out[os.path.relpath(full, root)] = read(full).decode()
    return out


class ConvertCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestrova-convert-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def out(self, name):
        return os.path.join(self.tmp, name)

    def assert_lines_match(self, source_text, written_text, numbers_per_line=None):
        src = [l for l in source_text.splitlines() if l.strip()]
        dst = written_text.splitlines()
        self.assertEqual(len(src), len(dst))
        self.assertTrue(written_text == "" or written_text.endswith("\n"))
        for s, d in zip(src, dst):
            sf, df = s.split(), d.split(" ")
            self.assertEqual(len(sf), len(df), d)
            self.assertEqual(int(sf[0]), int(df[0]))
            for a, b in zip(sf[1:], df[1:]):
                if b in ("0", "1", "2") and numbers_per_line == "pose-visibility":
                    continue
                self.assertRegex(b, r"^-?\d+\.\d{6}$")
                self.assertLessEqual(abs(float(a) - float(b)), 1e-6 + 1e-12, (s, d))

    def assert_images_identical(self, src_images, out):
        for base, _, files in os.walk(src_images):
            for name in files:
                rel = os.path.relpath(os.path.join(base, name), src_images)
                self.assertEqual(read(os.path.join(base, name)), read(os.path.join(out, "images", rel)), rel)


class SharedDatasets(ConvertCase):
    def dataset(self, name, yaml, fmt):
        root = os.path.join(ARGS.shared, "datasets", name)
        if not os.path.isdir(root):
            self.skipTest(f"{root} is not there")
        return root, {"format": fmt, "imagesPath": "images", "labelsPath": "labels", "yamlPath": yaml}

    def check_same_dialect(self, name, yaml, fmt):
        root, source = self.dataset(name, yaml, fmt)
        out = self.out("out")
        status, answer = run(root, source, fmt, out)
        self.assertEqual(status, 0, answer)
        ok = answer["ok"]
        self.assertEqual(len(ok["images"]), 8)
        self.assertEqual(ok["diagnostics"], [])
        self.assertEqual(ok["export"]["warnings"], [])
        self.assertEqual(ok["export"]["imagesWritten"], 8)
        self.assertEqual(ok["export"]["annotationsWritten"], len(ok["annotations"]))
        self.assertFalse(ok["export"]["cancelled"])
        self.assert_images_identical(os.path.join(root, "images"), out)
        names = "".join(f"  {c['id']}: {c['name']}\n" for c in ok["classes"])
        self.assertEqual(len(ok["classes"]), 80)
        self.assertEqual(read(os.path.join(out, "data.yaml")).decode(),
                         "train: images/train\nval: images/val\nnames:\n" + names)
        src_labels = label_files(os.path.join(root, "labels"))
        out_labels = label_files(os.path.join(out, "labels"))
        self.assertEqual(set(out_labels), {os.path.splitext(p)[0] + ".txt" for p in
                                           [i["relativePath"] for i in ok["images"]]})
        for rel, text in src_labels.items():
            self.assert_lines_match(text, out_labels[rel])
        return root, source, ok

    def check_other_dialect(self, name, yaml, fmt, to):
        root, source = self.dataset(name, yaml, fmt)
        out = self.out("other")
        status, answer = run(root, source, to, out)
        self.assertEqual(status, 0, answer)
        ok = answer["ok"]
        self.assertEqual(len(ok["export"]["warnings"]), len(ok["annotations"]))
        self.assertGreater(len(ok["annotations"]), 0)
        for w in ok["export"]["warnings"]:
            self.assertEqual(w["severity"], "warning")
            self.assertTrue(w["message"].endswith("equivalent; skipped"), w)
        self.assertEqual(ok["export"]["annotationsWritten"], 0)
        self.assertTrue(all(t == "" for t in label_files(os.path.join(out, "labels")).values()))
        self.assert_images_identical(os.path.join(root, "images"), out)

    def test_coco8_detection_round_trip(self):
        self.check_same_dialect("coco8", "coco8.yaml", "yolo_detection")

    def test_coco8_seg_segmentation_round_trip(self):
        self.check_same_dialect("coco8-seg", "coco8-seg.yaml", "yolo_segmentation")

    def test_each_written_as_the_other_dialect(self):
        self.check_other_dialect("coco8", "coco8.yaml", "yolo_detection", "yolo_segmentation")
        shutil.rmtree(self.out("other"))
        self.check_other_dialect("coco8-seg", "coco8-seg.yaml", "yolo_segmentation", "yolo_detection")

    def test_cancelled_export(self):
        root, source = self.dataset("coco8", "coco8.yaml", "yolo_detection")
        status, answer = run(root, source, "yolo_detection", self.out("c"), "--cancel-after", "3")
        self.assertEqual(status, 0, answer)
        self.assertTrue(answer["ok"]["export"]["cancelled"])
        self.assertEqual(answer["ok"]["export"]["imagesWritten"], 3)
        self.assertFalse(os.path.exists(os.path.join(self.out("c"), "data.yaml")))


class GeneratedDatasets(ConvertCase):
    def test_oriented_boxes_round_trip(self):
        root = self.out("obb")
        png(os.path.join(root, "images/train/a.png"), 64, 48)
        png(os.path.join(root, "images/val/b.png"), 32, 32)
        write(os.path.join(root, "data.yaml"), "train: images/train\nval: images/val\nnames: [ship, plane]\n")
        # Rectangles in pixels, corners clockwise on screen, normalised.
        def line(cls, corners, w, h):
            return f"{cls} " + " ".join(f"{x / w:.6f} {y / h:.6f}" for x, y in corners)
        a = [line(0, [(10, 10), (30, 10), (30, 40), (10, 40)], 64, 48),
             line(1, [(40, 5), (50, 15), (40, 25), (30, 15)], 64, 48)]
        write(os.path.join(root, "labels/train/a.txt"), "\n".join(a) + "\n")
        write(os.path.join(root, "labels/val/b.txt"), line(1, [(4, 4), (20, 4), (20, 12), (4, 12)], 32, 32) + "\n")
        source = {"format": "yolo_obb", "imagesPath": "images", "labelsPath": "labels", "yamlPath": "data.yaml"}
        out = self.out("out")
        status, answer = run(root, source, "yolo_obb", out)
        self.assertEqual(status, 0, answer)
        self.assertEqual(answer["ok"]["diagnostics"], [])
        self.assertEqual(answer["ok"]["export"]["annotationsWritten"], 3)
        for rel, text in label_files(os.path.join(root, "labels")).items():
            self.assert_lines_match(text, read(os.path.join(out, "labels", rel)).decode())
        self.assert_images_identical(os.path.join(root, "images"), out)

    def pose_dataset(self, yaml="names: [person]\nkpt_shape: [2, 3]\n"):
        root = self.out("pose")
        png(os.path.join(root, "images/a.png"), 64, 64)
        png(os.path.join(root, "images/b.png"), 40, 20)
        write(os.path.join(root, "data.yaml"), yaml)
        write(os.path.join(root, "labels/a.txt"),
              "0 0.500000 0.500000 0.250000 0.500000 0.250000 0.250000 2 0 0 0\r\n\n"
              "0 0.300000 0.300000 0.200000 0.200000 0.250000 0.300000 1 0.300000 0.350000 2\n")
        return root, {"format": "yolo_pose", "imagesPath": "images", "labelsPath": "labels", "yamlPath": "data.yaml"}

    def test_pose_round_trip(self):
        root, source = self.pose_dataset()
        out = self.out("out")
        status, answer = run(root, source, "yolo_pose", out)
        self.assertEqual(status, 0, answer)
        ok = answer["ok"]
        self.assertEqual(ok["diagnostics"], [])
        self.assertEqual(ok["export"]["annotationsWritten"], 2)
        self.assertEqual(read(os.path.join(out, "labels/b.txt")), b"")
        self.assert_lines_match(read(os.path.join(root, "labels/a.txt")).decode(),
                                read(os.path.join(out, "labels/a.txt")).decode(), "pose-visibility")
        self.assertEqual(read(os.path.join(out, "data.yaml")).decode(),
                         "train: images\nval: images\nnames:\n  0: person\nkpt_shape: [2, 3]\n")
        self.assert_images_identical(os.path.join(root, "images"), out)

    def test_pose_without_a_stored_box_needs_minimum_sizes(self):
        root, source = self.pose_dataset()
        write(os.path.join(root, "labels/b.txt"), "0 0.5 0.5 0 0.5 0.25 0.5 2 0 0 0\n")
        status, answer = run(root, source, "yolo_pose", self.out("refused"))
        self.assertEqual(status, 1, answer)
        self.assertIn("enter both Minimum box width (px) and Minimum box height (px)", answer["error"]["message"])
        self.assertFalse(os.path.exists(os.path.join(self.out("refused"), "images")))
        status, answer = run(root, source, "yolo_pose", self.out("written"), "--pose-box-min", "4,4")
        self.assertEqual(status, 0, answer)
        errors = answer["ok"]["diagnostics"]
        self.assertEqual(len(errors), 1)
        self.assertEqual((errors[0]["severity"], errors[0]["file"], errors[0]["line"]), ("error", "b.txt", 1))
        self.assertIn("keypoints retained", errors[0]["message"])
        self.assertEqual(read(os.path.join(self.out("written"), "labels/b.txt")).decode(),
                         "0 0.250000 0.500000 0.100000 0.200000 0.250000 0.500000 2 0 0 0\n")

    def test_refused_sources_and_lines(self):
        root, source = self.pose_dataset(yaml="names: [person]\n")
        status, answer = run(root, source, "yolo_pose", self.out("x"))
        self.assertEqual((status, answer), (1, {"error": {"message":
            "data.yaml has no kpt_shape: [count, dims] field required for YOLO pose"}}))
        root, source = self.pose_dataset()
        write(os.path.join(root, "labels/b.txt"), "\n7 0.5 0.5 0.1 0.1 0.2 0.2 2 0 0 0\n")
        status, answer = run(root, source, "yolo_pose", self.out("y"))
        self.assertEqual(status, 0, answer)
        self.assertEqual(answer["ok"]["diagnostics"], [{"severity": "error", "message":
            "class id 7 is not defined in data.yaml", "file": "b.txt", "line": 2}])
        source["imagesPath"] = "missing"
        status, answer = run(root, source, "yolo_pose", self.out("z"))
        self.assertEqual(status, 0, answer)
        self.assertEqual(answer["ok"]["images"], [])
        [remark] = answer["ok"]["diagnostics"]
        self.assertEqual(remark["file"], os.path.join(root, "missing"))
        self.assertTrue(remark["message"].startswith("failed to read "), remark)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", required=True)
    parser.add_argument("--shared", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
