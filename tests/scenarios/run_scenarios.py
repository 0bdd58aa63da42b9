#!/usr/bin/env python3
"""Runs scenario files against kestrova-cmd.

A scenario file (tests/scenarios/<area>/<name>.test) is a list of blocks separated by blank
lines. Each block is one command and what it must answer:

    # a comment
    command app_get_health
    ----
    {"appVersion": "3.9.0", "schemaVersion": 1}

    command images_list {"limit": 2}
    ----
    error images.no_project_open

    command App_get_health
    ----
    refused Command App_get_health not found

The line after "command" names the command; JSON arguments may follow on the same line and
continue on the next lines up to "----". A line "wait <event> <type>..." before "----" waits for
that job event after the answer (the answer must then be the job id). Below "----":
  - a JSON value: the answer must succeed, and every key given must match (objects may carry
    more keys; arrays and plain values must be equal);
  - "ok": the answer must succeed;
  - "error <code> [<message>]": the answer is an error object with that code (and message);
  - "refused <text>": the command is refused before it runs, with exactly that text;
  - with "wait", a further line "final <JSON>" matches the job's final event payload.
${TMP} (a fresh folder for the file), ${SHARED} and ${SOURCE} are replaced in every block.

usage: run_scenarios.py --cmd <kestrova-cmd> [--shared DIR] [--source DIR] file.test...
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile


class Block:
    def __init__(self, line):
        self.line = line
        self.name = ""
        self.args_text = ""
        self.wait = None
        self.expect = []
        self.final = None


def parse(path, variables):
    blocks, block, below = [], None, False
    with open(path, encoding="utf-8") as f:
        raw = f.read()
    for key, value in variables.items():
        raw = raw.replace("${" + key + "}", value)
    for number, text in enumerate(raw.splitlines(), start=1):
        stripped = text.strip()
        if stripped.startswith("#") and block is None:
            continue
        if not stripped:
            if block is not None:
                blocks.append(block)
            block, below = None, False
            continue
        if block is None:
            if not stripped.startswith("command "):
                raise SystemExit(f"{path}:{number}: a block starts with 'command <name>'")
            block = Block(number)
            rest = stripped[len("command "):].strip()
            name, _, args = rest.partition(" ")
            block.name, block.args_text = name, args.strip()
        elif not below and stripped == "----":
            below = True
        elif not below and stripped.startswith("wait "):
            parts = stripped.split()
            block.wait = {"event": parts[1], "types": parts[2:]}
        elif not below:
            block.args_text += "\n" + text
        elif stripped.startswith("final "):
            block.final = json.loads(stripped[len("final "):])
        else:
            block.expect.append(text)
    if block is not None:
        blocks.append(block)
    for b in blocks:
        if not b.expect:
            raise SystemExit(f"{path}:{b.line}: the block of {b.name} has no expectation below '----'")
    return blocks


def matches(expected, actual):
    if isinstance(expected, dict):
        return isinstance(actual, dict) and all(k in actual and matches(v, actual[k]) for k, v in expected.items())
    if isinstance(expected, list):
        return isinstance(actual, list) and len(expected) == len(actual) and all(
            matches(e, a) for e, a in zip(expected, actual))
    return type(expected) is type(actual) and expected == actual


def check(block, answer):
    """None when the answer meets the block's expectation, else what is wrong."""
    text = "\n".join(block.expect).strip()
    if text.startswith("refused "):
        want = text[len("refused "):]
        return None if answer == {"error": want} else f"expected the refusal {want!r}"
    if text.startswith("error "):
        code, _, message = text[len("error "):].partition(" ")
        err = answer.get("error") if isinstance(answer, dict) else None
        if not isinstance(err, dict):
            return f"expected an error object with code {code}"
        if list(err.keys()) != ["code", "correlationId", "message"]:
            return "the error object must have exactly code, correlationId, message in that order"
        if err["code"] != code:
            return f"expected the code {code}"
        if message and err["message"] != message:
            return f"expected the message {message!r}"
        if not (isinstance(err["correlationId"], str) and len(err["correlationId"]) == 26):
            return "the correlation id is not a ULID text"
        return None
    if not isinstance(answer, dict) or "ok" not in answer:
        return "expected a successful answer"
    if text == "ok":
        return None
    want = json.loads(text)
    return None if matches(want, answer["ok"]) else f"expected (keys that matter) {json.dumps(want)}"


def run_file(path, cmd, variables):
    with tempfile.TemporaryDirectory(prefix="kestrova-scenario-") as tmp:
        variables = dict(variables, TMP=tmp)
        blocks = parse(path, variables)
        lines = []
        for b in blocks:
            line = {"cmd": b.name}
            if b.args_text.strip():
                line["args"] = json.loads(b.args_text)
            if b.wait:
                line["wait"] = b.wait
            lines.append(json.dumps(line))
        env = dict(os.environ, HOME=os.path.join(tmp, "home"), XDG_DATA_HOME=os.path.join(tmp, "data"),
                   TMPDIR=tmp)
        os.makedirs(env["HOME"], exist_ok=True)
        proc = subprocess.run([cmd], input="\n".join(lines) + "\n", capture_output=True, text=True, env=env,
                              timeout=600)
        answers, events = [], []
        for out in proc.stdout.splitlines():
            value = json.loads(out)
            if isinstance(value, dict) and "event" in value and set(value) == {"event", "payload"}:
                events.append(value)
            else:
                answers.append(value)
        failures = []
        for i, b in enumerate(blocks):
            if i >= len(answers):
                failures.append(f"{path}:{b.line}: {b.name}: no answer (kestrova-cmd exited {proc.returncode})")
                continue
            problem = check(b, answers[i])
            if problem is None and b.final is not None:
                job = answers[i].get("ok")
                finals = [e["payload"] for e in events
                          if e["event"] == b.wait["event"] and e["payload"].get("jobId") == job
                          and e["payload"].get("type") in b.wait["types"]]
                if not finals or not matches(b.final, finals[-1]):
                    problem = f"expected the final event {json.dumps(b.final)}"
            if problem is not None:
                failures.append(f"{path}:{b.line}: {b.name}: {problem}\n    got: {json.dumps(answers[i])}")
        if len(answers) > len(blocks):
            failures.append(f"{path}: more answers than commands: {answers[len(blocks):]}")
        if failures and proc.stderr:
            failures.append("kestrova-cmd's standard error (last lines):\n" + "\n".join(proc.stderr.splitlines()[-20:]))
        return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", required=True)
    parser.add_argument("--shared", default="")
    parser.add_argument("--source", default="")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    failures = []
    for path in args.files:
        failures += run_file(path, args.cmd, {"SHARED": args.shared, "SOURCE": args.source})
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
