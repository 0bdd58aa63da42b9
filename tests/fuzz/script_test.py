#!/usr/bin/python3
"""The dictionary step of scripts/fuzz.sh, without its build: on this tree it holds the command
names of every area folder; on a tree where one of its sources has moved it stops and says which;
an output it cannot write is named too.

usage: script_test.py --source SOURCE_DIR
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# Commands of several area folders, and the keys their arguments read.
EXPECTED = ["app_get_health", "export_start", "export_cancel", "validation_start", "validation_cancel", "sync_push",
            "project_open_start", "project_job_cancel", "images_get_thumbnail", "review_sets_list",
            "annotations_list", "jobId", "statuses", "cmd", "timeoutMs"]

# A tree with each source of the dictionary once, the command texts two folders down as they
# are now.
FIXTURE = {
    "libs/a/include/kestrova/a/record.hpp": 'field("recordKey"), optional_field("otherKey")\n',
    "libs/a/include/kestrova/a/kinds.hpp": '{Kind::One, "first_kind"}\n',
    "apps/desktop/src/commands/area/names.hpp": 'inline constexpr std::string_view kStart = "area_start";\n',
    "apps/desktop/src/commands/area/deeper/handler.cpp": 'args.required<std::string>("areaKey");\n',
}


def dictionary(root, out):
    run = subprocess.run(["bash", os.path.join(root, "scripts/fuzz.sh"), "--dictionary", out], capture_output=True,
                         text=True, timeout=120)
    return run.returncode, run.stderr


def tokens(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f]


def make_tree(root, source, files):
    os.makedirs(os.path.join(root, "scripts"))
    shutil.copy(os.path.join(source, "scripts/fuzz.sh"), os.path.join(root, "scripts/fuzz.sh"))
    for rel, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="kestrova-fuzz-script-") as tmp:
        out = os.path.join(tmp, "json.dict")
        status, stderr = dictionary(args.source, out)
        if status != 0:
            failures.append(f"this tree: exit status {status}: {stderr}")
        else:
            got = tokens(out)
            bad = [t for t in got if not (t.startswith('"') and t.endswith('"') and len(t) >= 3)]
            if bad:
                failures.append(f"this tree: lines that are not one quoted token: {bad[:5]}")
            for name in EXPECTED:
                if f'"\\"{name}\\""' not in got:
                    failures.append(f"this tree: the dictionary lacks {name}")

        whole = os.path.join(tmp, "whole")
        make_tree(whole, args.source, FIXTURE)
        status, stderr = dictionary(whole, out)
        if status != 0:
            failures.append(f"fixture: exit status {status}: {stderr}")
        else:
            got = tokens(out)
            for name in ("recordKey", "otherKey", "first_kind", "area_start", "areaKey"):
                if f'"\\"{name}\\""' not in got:
                    failures.append(f"fixture: the dictionary lacks {name}")

        # Each source gone in turn: the step stops and names it.
        cases = [("libs/a/include/kestrova/a/record.hpp", "record keys"),
                 ("libs/a/include/kestrova/a/kinds.hpp", "enumeration texts"),
                 ("apps/desktop/src/commands/area/names.hpp", "command names"),
                 ("apps/desktop/src/commands/area/deeper/handler.cpp", "argument keys")]
        for i, (gone, label) in enumerate(cases):
            tree = os.path.join(tmp, f"without{i}")
            make_tree(tree, args.source, {rel: text for rel, text in FIXTURE.items() if rel != gone})
            target = os.path.join(tmp, f"without{i}.dict")
            status, stderr = dictionary(tree, target)
            if status == 0 or f"found no {label}" not in stderr:
                failures.append(f"without {gone}: exit status {status}, said {stderr!r}")
            if os.path.exists(target):
                failures.append(f"without {gone}: a dictionary was written anyway")

        # An output that cannot be written: a folder where the file should be.
        folder = os.path.join(tmp, "folder.dict")
        os.makedirs(folder)
        status, stderr = dictionary(whole, folder)
        if status == 0 or folder not in stderr:
            failures.append(f"a folder as the output: exit status {status}, said {stderr!r}")

    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
