#!/usr/bin/python3
"""Scans a copy of the shared coco8 dataset through kestrova-cmd, writes its HTML report, renders
it in the window's web engine (render_report.py under xvfb-run) and checks the pages: the report's
sections are there, one findings row per finding, and the pages show the histogram bars and the
severity colours. The first page is kept as OUT_DIR/validation-report.png to be looked at.

usage: check_report_render.py --cmd KESTROVA_CMD --shared SHARED_DIR --out OUT_DIR [--xvfb-run XVFB_RUN]
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
BAR = (0x7A, 0x5F, 0xB0)
SEVERITY = {"error": (0xFD, 0xEC, 0xEA), "warning": (0xFF, 0xF8, 0xE1), "info": (0xF0, 0xF4, 0xFF)}
SECTIONS = ["<h1>Kestrova dataset report</h1>", "<h2>Classes</h2>", "<h2>Splits</h2>", "<h2>Review progress</h2>",
            "<h2>Distributions</h2>", "<h2>Findings by rule</h2>", "<h2>Findings</h2>"]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def run_cmd(binary, tmp, lines):
    env = dict(os.environ, HOME=os.path.join(tmp, "home"), XDG_DATA_HOME=os.path.join(tmp, "data"), TMPDIR=tmp,
               KESTROVA_LOG="warn")
    os.makedirs(env["HOME"], exist_ok=True)
    text = "".join(json.dumps(line) + "\n" for line in lines)
    done = subprocess.run([binary], input=text.encode(), stdout=subprocess.PIPE, env=env, timeout=600)
    answers, events = [], []
    for raw in done.stdout.decode().splitlines():
        msg = json.loads(raw)
        (events if "event" in msg else answers).append(msg)
    assert len(answers) == len(lines), (len(answers), len(lines), done.stdout[-2000:])
    return answers, events


def has_colour(pixels, colour, tolerance=3, at_least=50):
    """Whether at least `at_least` pixels are within `tolerance` of `colour` in every channel."""
    near = (np.abs(pixels - np.array(colour, np.int16)) <= tolerance).all(axis=2)
    return int(near.sum()) >= at_least


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cmd", required=True)
    p.add_argument("--shared", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--xvfb-run", default="xvfb-run")
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="kestrova-report-") as tmp:
        dataset = os.path.join(tmp, "coco8")
        shutil.copytree(os.path.join(a.shared, "datasets", "coco8"), dataset)
        answers, events = run_cmd(a.cmd, tmp, [
            {"cmd": "project_initialize", "args": {"request": {"path": dataset, "format": "yolo_detection",
                                                               "imagesPath": "images", "labelsPath": "labels",
                                                               "yamlPath": "coco8.yaml"}}},
            {"cmd": "validation_start", "args": {},
             "wait": {"event": "validation-job", "types": ["completed", "failed", "cancelled"], "timeoutMs": 120000}},
            {"cmd": "reports_generate", "args": {"format": "html"}}])
        check(all("ok" in answer for answer in answers), "answers: " + json.dumps(answers)[:500])
        final = [e["payload"] for e in events if e["event"] == "validation-job"][-1:]
        if not check(final and final[0]["type"] == "completed", "scan: " + json.dumps(final)[:300]):
            return report()
        findings = final[0]["findings"]
        html_path = answers[2]["ok"]
        with open(html_path, encoding="utf-8") as f:
            html = f.read()
        for section in SECTIONS:
            check(section in html, "report: no " + section)
        check(html.count('<div class="histogram">') == 6, "report: %d histograms" % html.count('<div class="histogram">'))
        rows = sum(html.count('<tr class="sev-%s">' % s) for s in SEVERITY)
        check(rows == len(findings), "report: %d finding rows for %d findings" % (rows, len(findings)))

        prefix = os.path.join(tmp, "page")
        rendered = subprocess.run([a.xvfb_run, "-a", "/usr/bin/python3", os.path.join(HERE, "render_report.py"),
                                   html_path, prefix], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300,
                                  env=dict(os.environ, HOME=os.path.join(tmp, "home")))
        if not check(rendered.returncode == 0, "render: " + rendered.stdout.decode(errors="replace")[-2000:]):
            return report()
        pages = sorted(glob.glob(prefix + "-*.png"))
        if not check(pages, "render: no pages"):
            return report()
        images = [np.asarray(Image.open(page).convert("RGB"), np.int16) for page in pages]
        height, width = images[0].shape[:2]
        check(width > height / 2, "render: page %dx%d" % (width, height))
        check(any(has_colour(i, BAR) for i in images), "render: no histogram bars")
        for severity in {f["severity"] for f in findings}:
            check(any(has_colour(i, SEVERITY[severity]) for i in images), "render: no %s rows" % severity)
        os.makedirs(a.out, exist_ok=True)
        shutil.copy(pages[0], os.path.join(a.out, "validation-report.png"))
    return report()


def report():
    for f in failures:
        print("FAIL:", f)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
