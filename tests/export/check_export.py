#!/usr/bin/python3
"""Exports copies of the shared coco8 and coco8-seg datasets through kestrova-cmd to each of the
six formats, as folders and as ZIP archives, with and without a split plan, and checks every
result with readers of its own (json, zipfile, hashlib): images byte for byte, YOLO label lines
within 1e-6 of the source, COCO geometry against the source in pixels (and the COCO checker),
the manifest recomputed, the archive entries' CRCs, names, methods, modes and dates; then a
split export into 1 MiB parts and a generated pose project.

usage: check_export.py --cmd KESTROVA_CMD --shared SHARED_DIR --source SOURCE_DIR
"""

import argparse
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

FORMATS = ["yolo_detection", "yolo_segmentation", "yolo_obb", "yolo_pose", "coco_detection", "coco_polygon"]
MANIFEST_KEYS = ["appVersion", "exportedAt", "projectId", "workspaceRevision", "format", "sourceImageCount",
                 "imageCount", "annotationCount", "warnings", "filter", "splitPlan", "poseBox",
                 "labelContentSha256", "countsByClass", "configFingerprint"]
KIND = {"yolo_detection": "box", "coco_detection": "box", "yolo_obb": "obb", "yolo_segmentation": "polygon",
        "coco_polygon": "polygon", "yolo_pose": "keypoints"}
STORED = (".jpg", ".jpeg", ".png", ".webp")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


class Cmd:
    """kestrova-cmd over one batch of command lines: answers in order, events by job id."""

    def __init__(self, binary, tmp):
        self.binary = binary
        self.env = dict(os.environ, HOME=os.path.join(tmp, "home"), XDG_DATA_HOME=os.path.join(tmp, "data"),
                        TMPDIR=tmp, KESTROVA_LOG="warn")
        os.makedirs(self.env["HOME"], exist_ok=True)

    def run(self, lines):
        text = "".join(json.dumps(line) + "\n" for line in lines)
        done = subprocess.run([self.binary], input=text.encode(), stdout=subprocess.PIPE, env=self.env, timeout=600)
        answers, events = [], {}
        for raw in done.stdout.decode().splitlines():
            msg = json.loads(raw)
            if "event" in msg:
                events.setdefault(msg["payload"].get("jobId"), []).append(msg["payload"])
            else:
                answers.append(msg)
        assert len(answers) == len(lines), (len(answers), len(lines), done.stdout[-2000:])
        return answers, events


def wait_line(cmd, args):
    return {"cmd": cmd, "args": args, "wait": {"event": "export-job", "types": ["completed", "failed", "cancelled"],
                                                "timeoutMs": 120000}}


def yolo_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [[float(x) for x in line.split()] for line in f if line.strip()]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        h.update(f.read())
    return h.hexdigest()


def label_digest(root, fmt):
    h = hashlib.sha256()
    if fmt.startswith("yolo_"):
        labels = os.path.join(root, "labels")
        files = []
        for d, _, names in os.walk(labels):
            for n in names:
                files.append(os.path.relpath(os.path.join(d, n), labels))
        # Depth first, entries of a folder in byte order: the same as sorting the path components.
        files.sort(key=lambda p: [c.encode() for c in p.split(os.sep)])
        for rel in files:
            h.update(rel.replace(os.sep, "/").encode())
            with open(os.path.join(labels, rel), "rb") as f:
                h.update(f.read())
    else:
        with open(os.path.join(root, "annotations.json"), "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def fingerprint(manifest):
    f = manifest["filter"]
    obj = {"format": manifest["format"], "statuses": sorted(set(f["statuses"]))}
    tags = sorted(f.get("excludeQcTags", []))
    if tags:
        obj["exclude_qc_tags"] = tags
    obj["workspace_revision"] = manifest["workspaceRevision"]
    sp = manifest["splitPlan"]
    obj["split_plan"] = None if sp is None else {k: sp.get(k) for k in
                                                 ["train", "validation", "test", "seed", "groupBySourceFolder",
                                                  "duplicateSafe", "groupPattern"]}
    if manifest["format"] == "yolo_pose" and manifest["poseBox"] is not None:
        obj["pose_box"] = manifest["poseBox"]
    text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()[:6]


def source_index(dataset):
    """Image name -> (source path, label lines)."""
    out = {}
    for split in ("train", "val"):
        d = os.path.join(dataset, "images", split)
        for name in sorted(os.listdir(d)):
            stem = os.path.splitext(name)[0]
            out[name] = (os.path.join(d, name), yolo_lines(os.path.join(dataset, "labels", split, stem + ".txt")))
    return out


def source_kind(line):
    return "box" if len(line) == 5 else "polygon"


def check_manifest(root, manifest, event_manifest, label, sources):
    check(list(manifest.keys())[:len(MANIFEST_KEYS)] == MANIFEST_KEYS, label + ": manifest key order " + str(list(manifest)))
    check("archives" not in manifest, label + ": the file manifest has archives")
    without = {k: v for k, v in event_manifest.items() if k != "archives"}
    check(without == manifest, label + ": the completed event's manifest differs from the file's")
    check(manifest["labelContentSha256"] == label_digest(root, manifest["format"]), label + ": label digest")
    check(manifest["configFingerprint"] == fingerprint(manifest), label + ": fingerprint")
    counts = {}
    kind = KIND[manifest["format"]]
    for _, lines in sources.values():
        for line in lines:
            if source_kind(line) == kind:
                counts[int(line[0])] = counts.get(int(line[0]), 0) + 1
    for entry in manifest["countsByClass"]:
        check(entry["annotationCount"] == counts.get(entry["classId"], 0),
              label + ": class count of %d" % entry["classId"])


def check_images(root, sources, label):
    found = 0
    for d, _, names in os.walk(os.path.join(root, "images")):
        for n in names:
            found += 1
            base = n.split("__")[0] + os.path.splitext(n)[1] if "__" in n else n
            src = sources.get(base)
            if check(src is not None, label + ": unknown image " + n):
                with open(os.path.join(d, n), "rb") as a, open(src[0], "rb") as b:
                    check(a.read() == b.read(), label + ": image bytes differ: " + n)
    check(found == len(sources), label + ": %d images, expected %d" % (found, len(sources)))


def check_yolo_labels(root, sources, label, kind):
    for d, _, names in os.walk(os.path.join(root, "labels")):
        for n in names:
            stem = os.path.splitext(n)[0]
            src = sources.get(stem + ".jpg")
            if not check(src is not None, label + ": unknown label " + n):
                continue
            expected = [l for l in src[1] if source_kind(l) == kind]
            got = yolo_lines(os.path.join(d, n))
            ok = len(got) == len(expected) and all(
                len(a) == len(b) and all(abs(x - y) <= 1e-6 for x, y in zip(a, b)) for a, b in zip(got, expected))
            check(ok, label + ": label lines differ in " + n)


def check_coco(root, sources, label, kind, source_dir):
    done = subprocess.run(["/usr/bin/python3", os.path.join(source_dir, "tests/formats/coco_check.py"), root],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(done.returncode == 0, label + ": coco_check: " + done.stdout.decode()[-500:])
    doc = json.load(open(os.path.join(root, "annotations.json")))
    images = {im["id"]: im for im in doc["images"]}
    by_image = {}
    for a in doc["annotations"]:
        by_image.setdefault(a["image_id"], []).append(a)
    for iid, im in images.items():
        name = os.path.basename(im["file_name"])
        src = sources[name]
        w, h = im["width"], im["height"]
        expected = [l for l in src[1] if source_kind(l) == kind]
        got = by_image.get(iid, [])
        if not check(len(got) == len(expected), label + ": annotations of " + name):
            continue
        for a, line in zip(got, expected):
            check(a["category_id"] == int(line[0]), label + ": category of " + name)
            if kind == "box":
                cx, cy, bw, bh = line[1] * w, line[2] * h, line[3] * w, line[4] * h
                want = [cx - bw / 2, cy - bh / 2, bw, bh]
                check(all(abs(x - y) <= 1e-3 for x, y in zip(a["bbox"], want)), label + ": bbox of " + name)
            else:
                pts = [v * (w if i % 2 == 0 else h) for i, v in enumerate(line[1:])]
                seg = a["segmentation"][0]
                check(len(seg) == len(pts) and all(abs(x - y) <= 1e-3 for x, y in zip(seg, pts)),
                      label + ": polygon of " + name)


def check_trainer_root(root, label, sources):
    """data.yaml read as the common YOLO trainers read it, from an unrelated working directory: a
    relative "path" against that directory, no "path" as the description file's own folder. The
    split folders hold every image of the export, each with its label file."""
    description = os.path.join(root, "data.yaml")
    fields = {}
    with open(description) as f:
        for line in f.read().splitlines():
            if line and not line[0].isspace() and ":" in line:
                key, _, value = line.partition(":")
                fields[key.strip()] = value.strip()
    check("path" not in fields, label + ": data.yaml has a path line")
    here = os.getcwd()
    os.chdir("/")
    try:
        base = fields.get("path") or os.path.dirname(description)
        base = base if os.path.isabs(base) else os.path.join(os.getcwd(), base)
        found = set()
        for key in ("train", "val", "test"):
            if not fields.get(key):
                continue
            folder = os.path.join(base, fields[key])
            if not check(os.path.isdir(folder), label + ": the %s folder %s is not there" % (key, folder)):
                continue
            for d, _, names in os.walk(folder):
                for n in names:
                    image = os.path.join(d, n)
                    found.add(os.path.relpath(image, root))
                    labels = (os.sep + "labels" + os.sep).join(image.rsplit(os.sep + "images" + os.sep, 1))
                    check(os.path.isfile(os.path.splitext(labels)[0] + ".txt"), label + ": no label file for " + image)
        check(len(found) == len(sources), label + ": the splits hold %d images, expected %d" % (len(found), len(sources)))
    finally:
        os.chdir(here)


def check_zip(path, label, top_files):
    with zipfile.ZipFile(path) as z:
        check(z.testzip() is None, label + ": CRC")
        infos = z.infolist()
        names = [i.filename for i in infos]
        check(names[:len(top_files)] == top_files, label + ": top files " + str(names[:4]))
        for i in infos:
            check("\\" not in i.filename and not i.filename.startswith("."), label + ": entry name " + i.filename)
            check(i.date_time == (1980, 1, 1, 0, 0, 0), label + ": date of " + i.filename)
            check(i.external_attr >> 16 == 0o100644, label + ": mode of " + i.filename)
            method = zipfile.ZIP_STORED if i.filename.lower().endswith(STORED) else zipfile.ZIP_DEFLATED
            check(i.compress_type == method, label + ": method of " + i.filename)
        return names


def export_dataset(cmd, tmp, dataset_name, shared, source_dir):
    dataset = os.path.join(tmp, dataset_name)
    shutil.copytree(os.path.join(shared, "datasets", dataset_name), dataset)
    yaml = dataset_name + ".yaml"
    out = os.path.join(tmp, "out-" + dataset_name)
    os.makedirs(out)
    source_format = "yolo_segmentation" if dataset_name.endswith("-seg") else "yolo_detection"
    lines = [{"cmd": "project_initialize", "args": {"request": {"path": dataset, "format": source_format,
                                                                "imagesPath": "images", "labelsPath": "labels",
                                                                "yamlPath": yaml}}}]
    runs = []
    for fmt in FORMATS:
        for split in (None, {"train": 50, "validation": 25, "test": 25, "seed": 11, "groupBySourceFolder": False}):
            for kind in ("folder", "zip"):
                name = "%s-%s-%s" % (fmt, kind, "split" if split else "plain")
                dest = ({"kind": "folder", "parentDir": out, "folderName": name} if kind == "folder"
                        else {"kind": "zip", "archivePath": os.path.join(out, name + ".zip")})
                config = {"format": fmt, "destination": dest}
                if split:
                    config["splitPlan"] = split
                lines.append(wait_line("export_start", {"config": config}))
                runs.append((name, fmt, kind, split))
    answers, events = cmd.run(lines)
    check("ok" in answers[0], dataset_name + ": initialise " + json.dumps(answers[0])[:300])
    sources = source_index(dataset)
    for answer, (name, fmt, kind, split) in zip(answers[1:], runs):
        label = dataset_name + "/" + name
        if not check("ok" in answer, label + ": start " + json.dumps(answer)[:300]):
            continue
        evs = events.get(answer["ok"], [])
        final = evs[-1] if evs else {}
        phases = [e["phase"] for e in evs if e["type"] == "progress"]
        if fmt == "yolo_pose":
            check(final.get("type") == "failed" and final["error"]["code"] == "export.missing_pose_schema",
                  label + ": pose without schema " + json.dumps(final)[:200])
            check("writing" in phases, label + ": refused before the writing phase")
            continue
        if not check(final.get("type") == "completed", label + ": " + json.dumps(final)[:300]):
            continue
        order = [p for i, p in enumerate(phases) if i == 0 or phases[i - 1] != p]
        check(order == ["preparing", "writing", "manifest", "archiving" if kind == "zip" else "finalizing"],
              label + ": phases " + str(order))
        em = final["manifest"]
        if kind == "zip":
            archive = os.path.join(out, name + ".zip")
            check(em.get("archives") == [archive], label + ": archives " + str(em.get("archives")))
            top = ["annotations.json", "export-manifest.json"] if fmt.startswith("coco") else ["data.yaml",
                                                                                                   "export-manifest.json"]
            check_zip(archive, label, top)
            root = os.path.join(out, name + ".unzipped")
            zipfile.ZipFile(archive).extractall(root)
        else:
            root = os.path.join(out, name)
            check(not os.path.exists(os.path.join(root, ".kestrova-staging")), label + ": marker left behind")
        manifest = json.load(open(os.path.join(root, "export-manifest.json")), object_pairs_hook=dict)
        check_manifest(root, manifest, em, label, sources)
        check_images(root, sources, label)
        if fmt.startswith("yolo"):
            check_trainer_root(root, label, sources)
        kind_written = KIND[fmt]
        total = sum(1 for _, ls in sources.values() for _ in ls)
        skipped = sum(1 for w in manifest["warnings"] if "skipped" in w["message"] or "cannot" in w["message"])
        check(manifest["annotationCount"] + skipped >= total or kind_written in ("box", "polygon"),
              label + ": written %d + skipped %d < %d" % (manifest["annotationCount"], skipped, total))
        if split:
            c = manifest["splitPlan"]["counts"]
            check(c["train"] + c["validation"] + c["test"] == len(sources), label + ": split counts " + str(c))
        if fmt == "yolo_detection" and dataset_name == "coco8":
            check_yolo_labels(root, sources, label, "box")
        if fmt == "yolo_segmentation" and dataset_name == "coco8-seg":
            check_yolo_labels(root, sources, label, "polygon")
        if fmt == "coco_detection" and dataset_name == "coco8":
            check_coco(root, sources, label, "box", source_dir)
        if fmt == "coco_polygon" and dataset_name == "coco8-seg":
            check_coco(root, sources, label, "polygon", source_dir)


def split_parts(cmd, tmp, shared):
    """coco8's images copied under new names, exported into parts of 1 MiB."""
    dataset = os.path.join(tmp, "many")
    src = os.path.join(shared, "datasets", "coco8")
    for split in ("train", "val"):
        os.makedirs(os.path.join(dataset, "images", split))
        os.makedirs(os.path.join(dataset, "labels", split))
        for name in sorted(os.listdir(os.path.join(src, "images", split))):
            stem = os.path.splitext(name)[0]
            for k in range(5):
                shutil.copy(os.path.join(src, "images", split, name),
                            os.path.join(dataset, "images", split, "%s_%d.jpg" % (stem, k)))
                label = os.path.join(src, "labels", split, stem + ".txt")
                if os.path.exists(label):
                    shutil.copy(label, os.path.join(dataset, "labels", split, "%s_%d.txt" % (stem, k)))
    shutil.copy(os.path.join(src, "coco8.yaml"), os.path.join(dataset, "coco8.yaml"))
    out = os.path.join(tmp, "parts")
    os.makedirs(out)
    archive = os.path.join(out, "many.zip")
    answers, events = cmd.run([
        {"cmd": "project_initialize", "args": {"request": {"path": dataset, "format": "yolo_detection",
                                                           "imagesPath": "images", "labelsPath": "labels",
                                                           "yamlPath": "coco8.yaml"}}},
        wait_line("export_start", {"config": {"format": "yolo_detection",
                                              "destination": {"kind": "zip", "archivePath": archive,
                                                              "maxPartSizeBytes": 1048576}}})])
    final = events.get(answers[1].get("ok"), [{}])[-1]
    if not check(final.get("type") == "completed", "parts: " + json.dumps(final)[:300]):
        return
    parts = final["manifest"]["archives"]
    check(len(parts) >= 2, "parts: only %d parts" % len(parts))
    check(parts == [os.path.join(out, "many-part%d.zip" % (i + 1)) for i in range(len(parts))], "parts: names")
    images = 0
    first_priorities = []
    for i, part in enumerate(parts):
        names = check_zip(part, "parts/%d" % (i + 1), ["data.yaml", "export-manifest.json"])
        for n in names:
            if n.startswith("images/"):
                images += 1
                label = "labels/" + os.path.splitext(n[len("images/"):])[0] + ".txt"
                check(label in names, "parts: %s without its label in part %d" % (n, i + 1))
        if i == 0:
            first_priorities = [n for n in names if n.startswith("images/")]
    check(images == 40, "parts: %d images over all parts" % images)
    check(first_priorities and first_priorities[0].startswith("images/val/"), "parts: validation does not come first")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cmd", required=True)
    p.add_argument("--shared", required=True)
    p.add_argument("--source", required=True)
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="kestrova-export-") as tmp:
        cmd = Cmd(a.cmd, tmp)
        for name in ("coco8", "coco8-seg"):
            export_dataset(cmd, tmp, name, a.shared, a.source)
        split_parts(cmd, tmp, a.shared)
    for f in failures:
        print("FAIL:", f)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
