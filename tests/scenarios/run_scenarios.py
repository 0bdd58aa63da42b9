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
continue on the next lines up to "----". Lines before "----" that start with a keyword:
  - "wait <event> <type>...": wait for that job event after the answer (the answer must then
    be the job id);
  - "within <ms>": the answer must arrive within that many milliseconds of the command;
  - "keep <NAME> <path>": keep the value at <path> in the successful answer (keys and list
    indexes joined by dots, e.g. "id" or "images.0.id", -1 the last; "." is the whole answer) as ${NAME}
    for the blocks that follow; with "wait", a path "events.<i>..." looks into the job's list
    of events instead. A text is put in as it stands (write "${NAME}" in JSON), any other
    value as its JSON text.
Below "----":
  - a JSON value: the answer must succeed, and every key given must match (objects may carry
    more keys; arrays and plain values must be equal);
  - "ok": the answer must succeed;
  - "error <code> [<message>]": the answer is an error object with that code (and message);
  - "refused <text>": the command is refused before it runs, with exactly that text;
  - with "wait", a further line "final <JSON>" matches the job's final event payload, and
    "events <JSON list>" matches every event of that name and job, in order, one for one; an
    element "..." stands for any number of events (none included);
  - "collect <event>" (before "----"): for a command that answers only when its job is done and
    takes the job id as its argument "jobId"; "final" and "events" then look at the events of
    that name and job sent before the answer ("final" at the last of them).

Other blocks:
  - "setup copy <from> [<to>]" copies the file or folder <from> (relative to --shared, e.g.
    datasets/coco8) to ${TMP}/<to> (default: its last name) before kestrova-cmd starts;
    "setup rename <from> <to>" renames within ${TMP}. Setup lines may follow one another; they
    run first, wherever they stand, in the order written.
  - "setup generate <script> [<arg>...]" runs the fixture generator <script> (relative to
    --source, e.g. tests/scenarios/support/raster_dataset.py) with /usr/bin/python3 in ${TMP}, in
    its place among the setup lines; it must exit 0.
  - "file <path>" followed by lines of text writes them to ${TMP}/<path> at that point of the run
    (kept values filled in, and ${NOW} and ${NOW_MINUS_<n>S}, the UTC time of writing and n
    seconds before it, e.g. ${NOW_MINUS_91S}); "folder <path>" puts an empty folder there
    instead, in place of any file (the unreadable-file fixture: tests run as root).
  - "python" followed by lines of Python runs them with /usr/bin/python3 in ${TMP} at that point
    of the run (filled in as a file is; no blank lines); it must exit 0: a check of files that
    no answer shows (an assert names what is wrong).
  - "share <name>" mounts a test share at ${TMP}/<name>: kestrova-cmd reaches the files of
    ${TMP}/<name>-backing (made empty unless a setup line made it) through a FUSE pass-through
    that stalls, slows or fails calls on demand. "rules <name>" followed by lines sets its rules
    (one a line, as tests/support/test_share.cpp reads them; none: every stall released). Without
    /dev/fuse or the test share program the whole file is skipped (exit status 77).
  - "restart" ends the current kestrova-cmd (closing its input) and starts a new one on the same
    folders; "restart within <ms>" also requires it to exit within that many milliseconds of its
    input's end.
  - "process <name>" sends the blocks that follow to the kestrova-cmd named <name> (letters,
    digits, "-" and "_"), started at its first command. Each has its own per-user folders, so
    its own identity and device id: the process "default", which the blocks before any
    "process" line go to, uses ${TMP}/home and ${TMP}/data; any other uses ${TMP}/home-<name>
    and ${TMP}/data-<name>. The others keep running meanwhile; all are ended at the end.

${TMP} (a fresh folder for the file), ${SHARED} and ${SOURCE} are replaced in every block.
Commands are sent one at a time, each after the previous answer.

usage: run_scenarios.py --cmd <kestrova-cmd> [--shared DIR] [--source DIR] [--test-share PROGRAM] file.test...
"""

import argparse
import datetime
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT_SECONDS = 600
VARIABLE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")
NOW_MINUS = re.compile(r"\$\{NOW_MINUS_([0-9]+)S\}")
PROCESS_NAME = re.compile(r"[A-Za-z0-9_-]+")
PYTHON = "/usr/bin/python3"
SKIPPED = 77
FUSE_MAGIC = 0x65735546


class Block:
    def __init__(self, line):
        self.line = line
        self.kind = "command"
        self.name = ""
        self.args_text = ""
        self.wait = None
        self.keep = []
        self.expect = []
        self.final = None
        self.events = None
        self.within = None
        self.collect = None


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
        if block is not None and block.kind == "setup" and stripped.startswith("setup "):
            blocks.append(block)
            block = None
        if block is None:
            block = Block(number)
            words = stripped.split()
            if words[0] == "setup":
                if len(words) < 3 or words[1] not in ("copy", "rename", "generate") or (
                        words[1] == "copy" and len(words) > 4) or (words[1] == "rename" and len(words) != 4):
                    raise SystemExit(f"{path}:{number}: 'setup copy <from> [<to>]', 'setup rename <from> <to>'"
                                     " or 'setup generate <script> [<arg>...]'")
                block.kind, block.name, block.args_text = "setup", words[1], words[2:]
                continue
            if words == ["restart"] or (len(words) == 3 and words[:2] == ["restart", "within"] and words[2].isdigit()):
                block.kind = "restart"
                block.within = int(words[2]) if len(words) == 3 else None
                continue
            if words[0] == "process":
                if len(words) != 2 or not PROCESS_NAME.fullmatch(words[1]):
                    raise SystemExit(f"{path}:{number}: 'process <name>' (letters, digits, '-' and '_')")
                block.kind, block.name = "process", words[1]
                continue
            if words == ["python"]:
                block.kind, block.args_text = "python", None
                continue
            if words[0] == "share" and len(words) == 2 and PROCESS_NAME.fullmatch(words[1]):
                block.kind, block.name = "share", words[1]
                continue
            if words[0] == "rules" and len(words) == 2:
                block.kind, block.name, block.args_text = "rules", words[1], None
                continue
            if words[0] in ("file", "folder") and len(words) == 2:
                block.kind, block.name, block.args_text = words[0], words[1], None
                continue
            if words[0] != "command":
                raise SystemExit(f"{path}:{number}: a block starts with 'command <name>', 'setup', 'file',"
                                 " 'folder', 'python', 'share', 'rules', 'restart [within <ms>]' or 'process <name>'")
            rest = stripped[len("command "):].strip()
            name, _, args = rest.partition(" ")
            block.name, block.args_text = name, args.strip()
        elif block.kind in ("file", "python", "rules"):
            block.args_text = text if block.args_text is None else block.args_text + "\n" + text
        elif block.kind != "command":
            raise SystemExit(f"{path}:{number}: a {block.kind} block is one line")
        elif not below and stripped == "----":
            below = True
        elif not below and stripped.startswith("wait "):
            parts = stripped.split()
            block.wait = {"event": parts[1], "types": parts[2:]}
        elif not below and stripped.startswith("collect "):
            block.collect = stripped.split()[1]
        elif not below and stripped.startswith("within "):
            block.within = int(stripped.split()[1])
        elif not below and stripped.startswith("keep "):
            parts = stripped.split()
            if len(parts) != 3:
                raise SystemExit(f"{path}:{number}: 'keep <NAME> <path>'")
            block.keep.append((parts[1], parts[2]))
        elif not below:
            block.args_text += "\n" + text
        elif stripped.startswith("final "):
            block.final = stripped[len("final "):]
        elif stripped.startswith("events "):
            block.events = stripped[len("events "):]
        else:
            block.expect.append(text)
    if block is not None:
        blocks.append(block)
    for b in blocks:
        if b.kind == "command" and not b.expect:
            raise SystemExit(f"{path}:{b.line}: the block of {b.name} has no expectation below '----'")
        if b.kind == "command" and (b.final or b.events) and not (b.wait or b.collect):
            raise SystemExit(f"{path}:{b.line}: 'final' and 'events' need a 'wait' or 'collect' line")
    return blocks


def fill(text, kept):
    """Puts in the kept values; a name not kept yet is an error of the scenario."""
    def value(m):
        if m.group(1) not in kept:
            raise KeyError(m.group(1))
        v = kept[m.group(1)]
        return v if isinstance(v, str) else json.dumps(v)
    return VARIABLE.sub(value, text)


def at_path(value, path):
    if path == ".":
        return value
    for step in path.split("."):
        if isinstance(value, list) and step.lstrip("-").isdigit() and -len(value) <= int(step) < len(value):
            value = value[int(step)]
        elif isinstance(value, dict) and step in value:
            value = value[step]
        else:
            raise KeyError(path)
    return value


def matches(expected, actual):
    if isinstance(expected, dict):
        return isinstance(actual, dict) and all(k in actual and matches(v, actual[k]) for k, v in expected.items())
    if isinstance(expected, list):
        return isinstance(actual, list) and len(expected) == len(actual) and all(
            matches(e, a) for e, a in zip(expected, actual))
    return type(expected) is type(actual) and expected == actual


def matches_events(expected, actual):
    """One for one, an element "..." standing for any run of events."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches_events(expected[1:], actual[i:]) for i in range(len(actual) + 1))
    return bool(actual) and matches(expected[0], actual[0]) and matches_events(expected[1:], actual[1:])


def check(expect_text, answer):
    """None when the answer meets the block's expectation, else what is wrong."""
    text = expect_text.strip()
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


def is_event(value):
    return isinstance(value, dict) and "event" in value and set(value) == {"event", "payload"}


def is_input_failure(value):
    """kestrova-cmd's own complaint about a line (a bad "wait", a wait that timed out)."""
    return (isinstance(value, dict) and list(value) == ["error"] and isinstance(value["error"], str)
            and value["error"].startswith("input line "))


class Process:
    """One kestrova-cmd, fed one line at a time."""

    def __init__(self, cmd, env, stderr):
        self.proc = subprocess.Popen([cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     text=True, env=env, bufsize=1)
        self.lines = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for out in self.proc.stdout:
            self.lines.put(out)
        self.lines.put(None)

    def next_line(self, deadline):
        """The next value printed (an event is also kept), or None when the output ended or time ran out."""
        try:
            out = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            return None
        if out is None:
            return None
        value = json.loads(out)
        if is_event(value):
            self.events.append(value)
        return value

    def next_value(self, deadline):
        """The next line that is not an event, or None when the output ended or time ran out."""
        while True:
            value = self.next_line(deadline)
            if value is None or not is_event(value):
                return value

    def wait_final(self, wait, job, deadline):
        """Reads until the job's final event; kestrova-cmd's complaint instead, or None."""
        def final(e):
            return (e["event"] == wait["event"] and isinstance(e["payload"], dict)
                    and e["payload"].get("jobId") == job and e["payload"].get("type") in wait["types"])
        if any(final(e) for e in self.events):
            return None
        while True:
            value = self.next_line(deadline)
            if value is None:
                return "the output ended (or time ran out) before the job's final event"
            if is_event(value):
                if final(value):
                    return None
                continue
            if is_input_failure(value):
                return value["error"]
            return f"an unexpected answer while waiting: {json.dumps(value)}"

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self, deadline, within=None):
        """Closes the input; the answers that still came, and whether it exited within `within` ms."""
        self.proc.stdin.close()
        if within is not None:
            deadline = min(deadline, time.monotonic() + within / 1000)
        extra = []
        while True:
            value = self.next_value(deadline)
            if value is None:
                break
            extra.append(value)
        try:
            self.proc.wait(timeout=max(0.0 if within is not None else 1.0, deadline - time.monotonic()))
            exited = True
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            exited = within is None
        return extra, exited


def setup(block, variables, tmp):
    """None when the setup line ran, else what went wrong."""
    shared = variables["SHARED"]
    if block.name == "generate":
        script = os.path.join(variables["SOURCE"], block.args_text[0])
        return run_python([script] + block.args_text[1:], tmp, f"the generator {block.args_text[0]}")
    if block.name == "copy":
        source = os.path.join(shared, block.args_text[0])
        target = os.path.join(tmp, block.args_text[1] if len(block.args_text) > 1
                              else os.path.basename(os.path.normpath(block.args_text[0])))
        if os.path.isdir(source):
            shutil.copytree(source, target, symlinks=True)
        else:
            shutil.copy2(source, target)
    else:
        os.rename(os.path.join(tmp, block.args_text[0]), os.path.join(tmp, block.args_text[1]))
    return None


def run_python(args, tmp, what):
    """Runs /usr/bin/python3 with `args` in `tmp`; None when it exits 0, else its complaint."""
    done = subprocess.run([PYTHON] + args, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=TIMEOUT_SECONDS)
    if done.returncode == 0:
        return None
    return f"{what} exited {done.returncode}:\n" + "\n".join("    " + l for l in done.stdout.splitlines()[-20:])


def with_times(kept, text):
    """The kept values plus ${NOW} and each ${NOW_MINUS_<n>S} that `text` names."""
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    times = {"NOW": stamp(now)}
    for seconds in NOW_MINUS.findall(text):
        times[f"NOW_MINUS_{seconds}S"] = stamp(now - datetime.timedelta(seconds=int(seconds)))
    return dict(kept, **times)


def write_fixture(block, tmp, kept):
    """A file written (or a folder put in the file's place) at this point of the run."""
    kept = with_times(kept, block.args_text or "")
    target = os.path.join(tmp, fill(block.name, kept))
    if os.path.isdir(target) and not os.path.islink(target):
        shutil.rmtree(target)
    elif os.path.lexists(target):
        os.remove(target)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if block.kind == "folder":
        os.makedirs(target)
    else:
        with open(target, "w", encoding="utf-8") as f:
            f.write(fill(block.args_text or "", kept))


class Share:
    """One mounted test share; released and unmounted by end()."""

    def __init__(self, program, tmp, name):
        self.mount = os.path.join(tmp, name)
        self.backing = self.mount + "-backing"
        self.control = self.mount + ".control"
        os.makedirs(self.backing, exist_ok=True)
        os.makedirs(self.mount, exist_ok=True)
        self.rules("")
        self.proc = subprocess.Popen([program, self.backing, self.mount, self.control])
        for _ in range(500):
            if self.mounted():
                return
            time.sleep(0.01)
        raise SystemExit(f"the test share at {self.mount} did not mount")

    def mounted(self):
        try:
            import ctypes
            buf = ctypes.create_string_buffer(256)
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.statfs(self.mount.encode(), buf) != 0:
                return False
            return int.from_bytes(buf.raw[:8], sys.byteorder) == FUSE_MAGIC
        except OSError:
            return False

    def rules(self, text):
        with open(self.control + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.rename(self.control + ".tmp", self.control)

    def end(self):
        self.rules("")
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["umount", "-l", self.mount], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_share_missing(program):
    """Why no test share can be mounted, or None."""
    if not program or not os.path.exists(program):
        return "the test share program was not built (libfuse3-dev is missing)"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is absent, so no test share can be mounted"
    return None


def run_file(path, cmd, variables, test_share=None):
    with tempfile.TemporaryDirectory(prefix="kestrova-scenario-") as tmp:
        variables = dict(variables, TMP=tmp)
        blocks = parse(path, variables)
        for b in blocks:
            if b.kind == "setup":
                problem = setup(b, variables, tmp)
                if problem is not None:
                    return [f"{path}:{b.line}: {problem}"]

        def environment(name):
            suffix = "" if name == "default" else "-" + name
            env = dict(os.environ, HOME=os.path.join(tmp, "home" + suffix),
                       XDG_DATA_HOME=os.path.join(tmp, "data" + suffix), TMPDIR=tmp)
            os.makedirs(env["HOME"], exist_ok=True)
            return env

        if any(b.kind == "share" for b in blocks):
            missing = test_share_missing(test_share)
            if missing is not None:
                print(f"{path}: skipped: {missing}", file=sys.stderr)
                return None
        shares = {}
        try:
            return run_blocks(path, cmd, blocks, variables, tmp, environment, shares, test_share)
        finally:
            for share in shares.values():
                share.rules("")
            for share in shares.values():
                share.end()


def run_blocks(path, cmd, blocks, variables, tmp, environment, shares, test_share):
    if True:
        deadline = time.monotonic() + TIMEOUT_SECONDS
        failures, kept = [], {}
        running = {}  # process name -> its kestrova-cmd, while it runs
        current = "default"

        def finish(name, line, within=None):
            extra, exited = running.pop(name).finish(deadline, within)
            where = f"{path}:{line}" if line else path
            if extra:
                failures.append(f"{where}: more answers than commands (process {name}): {extra}")
            if not exited:
                failures.append(f"{where}: kestrova-cmd (process {name}) was still running {within} ms after its input ended")

        with tempfile.TemporaryFile(mode="w+") as stderr:
            for b in blocks:
                if b.kind == "setup":
                    continue
                if b.kind in ("file", "folder"):
                    write_fixture(b, tmp, kept)
                    continue
                if b.kind == "python":
                    try:
                        code = fill(b.args_text or "", with_times(kept, b.args_text or ""))
                    except KeyError as e:
                        failures.append(f"{path}:{b.line}: python: ${{{e.args[0]}}} was not kept by an earlier block")
                        break
                    problem = run_python(["-c", code], tmp, "the python block")
                    if problem is not None:
                        failures.append(f"{path}:{b.line}: {problem}")
                    continue
                if b.kind == "process":
                    current = b.name
                    continue
                if b.kind == "share":
                    shares[b.name] = Share(test_share, tmp, b.name)
                    continue
                if b.kind == "rules":
                    if b.name not in shares:
                        failures.append(f"{path}:{b.line}: rules for {b.name}, which no 'share' line mounted")
                        break
                    shares[b.name].rules(fill(b.args_text or "", kept) + "\n")
                    continue
                if b.kind == "restart":
                    if current in running:
                        finish(current, b.line, b.within)
                    continue
                if current not in running:
                    running[current] = Process(cmd, environment(current), stderr)
                proc = running[current]
                where = f"{path}:{b.line}: {b.name}" + ("" if current == "default" else f" (process {current})")
                try:
                    args_text = fill(b.args_text, kept)
                    expect_text = fill("\n".join(b.expect), kept)
                    final = json.loads(fill(b.final, kept)) if b.final else None
                    events = json.loads(fill(b.events, kept)) if b.events else None
                except KeyError as e:
                    failures.append(f"{where}: ${{{e.args[0]}}} was not kept by an earlier block")
                    break
                line = {"cmd": b.name}
                if args_text.strip():
                    line["args"] = json.loads(args_text)
                if b.wait:
                    line["wait"] = b.wait
                sent = time.monotonic()
                events_before = len(proc.events)
                proc.send(json.dumps(line))
                answer = proc.next_value(deadline)
                took_ms = (time.monotonic() - sent) * 1000
                if answer is None:
                    failures.append(f"{where}: no answer (kestrova-cmd exited {proc.proc.poll()})")
                    break
                problem = check(expect_text, answer)
                if problem is None and b.within is not None and took_ms > b.within:
                    problem = f"answered after {took_ms:.0f} ms, not within {b.within} ms"
                job_events = []
                if b.wait and isinstance(answer, dict) and isinstance(answer.get("ok"), str):
                    waited = proc.wait_final(b.wait, answer["ok"], deadline)
                    problem = problem or waited
                    job_events = [e["payload"] for e in proc.events
                                  if e["event"] == b.wait["event"] and e["payload"].get("jobId") == answer["ok"]]
                    if problem is None and final is not None:
                        finals = [p for p in job_events if p.get("type") in b.wait["types"]]
                        if not finals or not matches(final, finals[-1]):
                            problem = f"expected the final event {json.dumps(final)}"
                    if problem is None and events is not None and not matches_events(events, job_events):
                        problem = f"expected the events {json.dumps(events)}\n    got events: {json.dumps(job_events)}"
                if b.collect:
                    job = line.get("args", {}).get("jobId")
                    job_events = [e["payload"] for e in proc.events[events_before:]
                                  if e["event"] == b.collect and e["payload"].get("jobId") == job]
                    if problem is None and final is not None and (not job_events or not matches(final, job_events[-1])):
                        problem = f"expected the final event {json.dumps(final)}\n    got events: {json.dumps(job_events)}"
                    if problem is None and events is not None and not matches_events(events, job_events):
                        problem = f"expected the events {json.dumps(events)}\n    got events: {json.dumps(job_events)}"
                for name, where_in in b.keep:
                    try:
                        if where_in.startswith("events.") and (b.wait or b.collect):
                            kept[name] = at_path(job_events, where_in[len("events."):])
                        else:
                            kept[name] = at_path(answer["ok"], where_in)
                    except (KeyError, TypeError):
                        problem = problem or f"no value at {where_in!r} to keep as {name}"
                if problem is not None:
                    failures.append(f"{where}: {problem}\n    got: {json.dumps(answer)}")
            for name in list(running):
                finish(name, None)
            if failures:
                stderr.seek(0)
                text = stderr.read()
                if text:
                    failures.append("kestrova-cmd's standard error (last lines):\n" + "\n".join(text.splitlines()[-20:]))
        return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", required=True)
    parser.add_argument("--shared", default="")
    parser.add_argument("--source", default="")
    parser.add_argument("--test-share", default="")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    failures, skipped = [], 0
    for path in args.files:
        got = run_file(path, args.cmd, {"SHARED": args.shared, "SOURCE": args.source}, args.test_share)
        if got is None:
            skipped += 1
        else:
            failures += got
    for f in failures:
        print(f, file=sys.stderr)
    if failures:
        return 1
    return SKIPPED if skipped == len(args.files) else 0


if __name__ == "__main__":
    sys.exit(main())
