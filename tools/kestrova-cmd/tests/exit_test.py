#!/usr/bin/python3
"""kestrova-cmd whose input ends while a job runs: many rounds of an export (to a folder and to
an archive), and some of a validation scan and of an import, each closing the input once the job
reports progress. Every round must end with exit status 0, no sanitizer or assertion report, no
staging folder beside the export's output, and the job's own end ("cancelled", or "completed"
when it was quicker than the close).

usage: exit_test.py --cmd KESTROVA_CMD [--rounds N]
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

IMAGES = 1500
TIMEOUT = 120
REPORTS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:", "Assertion", "futex facility",
           "terminate called", "LeakSanitizer")


def make_dataset(root):
    """A YOLO detection dataset of many small images, one box each."""
    for split in ("train", "val"):
        os.makedirs(os.path.join(root, "images", split))
        os.makedirs(os.path.join(root, "labels", split))
    for i in range(IMAGES):
        split = "train" if i % 5 else "val"
        Image.new("RGB", (48, 32), ((i * 7) % 256, (i * 13) % 256, 90)).save(
            os.path.join(root, "images", split, f"im{i:05}.jpg"), quality=80)
        with open(os.path.join(root, "labels", split, f"im{i:05}.txt"), "w") as f:
            f.write(f"{i % 3} 0.5 0.5 0.25 0.25\n")
    with open(os.path.join(root, "data.yaml"), "w") as f:
        f.write("path: .\ntrain: images/train\nval: images/val\nnames:\n  0: a\n  1: b\n  2: c\n")


def line(cmd, args=None, wait=None):
    message = {"cmd": cmd}
    if args is not None:
        message["args"] = args
    if wait is not None:
        message["wait"] = {"event": wait[0], "types": wait[1], "timeoutMs": 60000}
    return json.dumps(message) + "\n"


OPEN_WAIT = ("project-job", ["openCompleted", "failed", "cancelled"])


def initialize_request(root):
    return {"path": root, "format": "yolo_detection", "imagesPath": "images", "labelsPath": "labels",
            "yamlPath": "data.yaml"}


def run_round(cmd, env, commands, event):
    """Sends `commands`, closes the input at the first progress event of `event` and returns
    (exit status, standard error, the job's final event type or None)."""
    proc = subprocess.Popen([cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    proc.stdin.write("".join(commands))
    proc.stdin.flush()
    final = None
    closed = False
    errors = []
    for text in proc.stdout:
        try:
            value = json.loads(text)
        except ValueError:
            errors.append(text.strip())
            continue
        if "error" in value and not isinstance(value.get("error"), dict):
            errors.append(text.strip())
        if value.get("event") != event:
            continue
        kind = value["payload"].get("type")
        if kind == "progress" and not closed:
            proc.stdin.close()
            closed = True
        elif kind != "progress":
            final = kind
    if not closed:
        proc.stdin.close()
    try:
        proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return "hung", proc.stderr.read(), final, errors
    return proc.returncode, proc.stderr.read(), final, errors


def check(name, result, failures):
    status, stderr, final, errors = result
    reports = [r for r in REPORTS if r in stderr]
    if status != 0 or reports:
        failures.append(f"{name}: exit status {status}, reports {reports}: {stderr[-2000:]}")
    if errors:
        failures.append(f"{name}: refused lines {errors[:3]}")
    return final


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", required=True)
    parser.add_argument("--rounds", type=int, default=36)
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="kestrova-exit-") as tmp:
        env = dict(os.environ, HOME=os.path.join(tmp, "home"), XDG_DATA_HOME=os.path.join(tmp, "data"), TMPDIR=tmp)
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
        os.makedirs(env["HOME"])
        root = os.path.join(tmp, "dataset")
        make_dataset(root)
        pristine = os.path.join(tmp, "pristine")
        shutil.copytree(root, pristine)
        out = os.path.join(tmp, "out")
        os.makedirs(out)
        made = subprocess.run([args.cmd], input=line("project_initialize", {"request": initialize_request(root)}),
                              capture_output=True, text=True, env=env, timeout=TIMEOUT)
        if made.returncode != 0 or '"imageCount"' not in made.stdout:
            print(f"initialising failed: {made.stdout} {made.stderr[-2000:]}", file=sys.stderr)
            return 1

        cut = 0
        for i in range(args.rounds):
            if i % 2 == 0:
                destination = {"kind": "folder", "parentDir": out, "folderName": f"x{i}"}
                output = os.path.join(out, f"x{i}")
            else:
                destination = {"kind": "zip", "archivePath": os.path.join(out, f"x{i}.zip")}
                output = os.path.join(out, f"x{i}.zip")
            commands = [line("project_open_start", {"path": root}, OPEN_WAIT),
                        line("export_start", {"config": {"format": "yolo_detection", "destination": destination}})]
            final = check(f"export round {i}", run_round(args.cmd, env, commands, "export-job"), failures)
            left = glob.glob(os.path.join(out, ".*staging-*"))
            if left:
                failures.append(f"export round {i}: staging left behind: {left}")
                for path in left:
                    shutil.rmtree(path, ignore_errors=True)
            if final == "completed":
                if not os.path.exists(output):
                    failures.append(f"export round {i}: completed, but {output} is missing")
            elif final == "cancelled":
                cut += 1
                if os.path.exists(output):
                    failures.append(f"export round {i}: cancelled, but {output} exists")
            else:
                failures.append(f"export round {i}: the job ended without its final event ({final})")
        print(f"{cut} of {args.rounds} exports were cancelled by the end of the input")
        if cut < args.rounds // 3:
            failures.append(f"only {cut} of {args.rounds} exports were still running when the input closed")

        ends = []
        for i in range(4):
            commands = [line("project_open_start", {"path": root}, OPEN_WAIT), line("validation_start")]
            final = check(f"validation round {i}", run_round(args.cmd, env, commands, "validation-job"), failures)
            ends.append(f"scan {final}")
            if final not in ("cancelled", "completed"):
                failures.append(f"validation round {i}: the scan ended without its final event ({final})")

        for i in range(4):
            copy = os.path.join(tmp, f"import{i}")
            shutil.copytree(pristine, copy)
            commands = [line("project_import_start", {"mode": "initialize", "request": initialize_request(copy)})]
            final = check(f"import round {i}", run_round(args.cmd, env, commands, "project-job"), failures)
            ends.append(f"import {final}")
            if final not in ("cancelled", "importCompleted"):
                failures.append(f"import round {i}: the import ended without its final event ({final})")
            shutil.rmtree(copy, ignore_errors=True)
        print("the other jobs ended: " + ", ".join(ends))

    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
