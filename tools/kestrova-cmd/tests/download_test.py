#!/usr/bin/python3
"""kestrova-cmd --download against the loopback server: killed with SIGKILL at several byte
positions, each rerun resumes, and in the end the model folder holds exactly the files and no
partial file; a file whose bytes fail the check never takes its final name.

usage: download_test.py --cmd KESTROVA_CMD --source SOURCE_DIR
"""

import argparse
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import tempfile

MIB = 1 << 20


def start_server(source, root):
    script = os.path.join(source, "tests/scenarios/support/loopback_http.py")
    proc = subprocess.Popen(["/usr/bin/python3", script, root], stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def run(cmd, request, models, kill_at=None, env=None):
    """Runs --download; with kill_at, SIGKILLs it once a report reaches that many bytes.
    Returns (the last JSON line or None when killed, exit status)."""
    proc = subprocess.Popen([cmd, "--download", json.dumps(request), models], stdout=subprocess.PIPE, text=True,
                            env=env)
    last = None
    for line in proc.stdout:
        value = json.loads(line)
        last = value
        if kill_at is not None and "progress" in value and value["progress"]["doneBytes"] >= kill_at:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            return None, proc.returncode
    proc.wait()
    return last, proc.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    failures = []
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    with tempfile.TemporaryDirectory(prefix="kestrova-download-") as tmp:
        served = os.path.join(tmp, "served")
        os.makedirs(served)
        rng = random.Random(5)
        contents = {"a.onnx": rng.randbytes(3 * MIB + 17), "a.onnx_data": rng.randbytes(20 * MIB + 3)}
        for name, data in contents.items():
            with open(os.path.join(served, name), "wb") as f:
                f.write(data)
        server, port = start_server(args.source, served)
        try:
            def request(mode="slow", query="ms=3"):
                return {"id": "m", "files": [
                    {"url": f"http://127.0.0.1:{port}/{mode}/{name}" + (f"?{query}" if query else ""), "name": name,
                     "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
                    for name, data in contents.items()]}

            models = os.path.join(tmp, "models")
            folder = os.path.join(models, "m")
            for kill_at in (2 * MIB, 5 * MIB, 9 * MIB, 16 * MIB, 21 * MIB):
                last, status = run(args.cmd, request(), models, kill_at=kill_at, env=env)
                if last is not None:
                    failures.append(f"the run to be killed at {kill_at} ended by itself: {last}")
                for name, data in contents.items():
                    final = os.path.join(folder, name)
                    if os.path.exists(final) and open(final, "rb").read() != data:
                        failures.append(f"after a kill at {kill_at}, {name} holds bytes that are not the file")
            last, status = run(args.cmd, request("range", ""), models, env=env)
            if last != {"ok": None} or status != 0:
                failures.append(f"the last run answered {last} (exit {status})")
            names = sorted(os.listdir(folder))
            if names != sorted(contents):
                failures.append(f"the model folder holds {names}")
            for name, data in contents.items():
                if open(os.path.join(folder, name), "rb").read() != data:
                    failures.append(f"{name} differs from the served file")

            # A changed byte: the check fails, nothing takes the final name.
            flipped = os.path.join(tmp, "flipped")
            last, status = run(args.cmd, request("flip", "at=1000"), flipped, env=env)
            if not last or last.get("error", {}).get("code") != "segmenter.checksum_mismatch":
                failures.append(f"a changed byte answered {last}")
            if os.path.exists(os.path.join(flipped, "m", "a.onnx")) or os.path.exists(
                    os.path.join(flipped, "m", "a.onnx.part")):
                failures.append("a file that failed its check was kept")

            # Usage errors.
            for argv in ([args.cmd, "--download"], [args.cmd, "--download", "{}", models],
                         [args.cmd, "--download", json.dumps(request()), models, "--cancel-after-bytes", "x"]):
                done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if done.returncode != 2:
                    failures.append(f"{argv[2:]} exited {done.returncode}, not 2")

            # Cancelled once a report reaches N bytes.
            cancelled = os.path.join(tmp, "cancelled")
            done = subprocess.run([args.cmd, "--download", json.dumps(request()), cancelled, "--cancel-after-bytes",
                                   str(4 * MIB)], stdout=subprocess.PIPE, text=True, env=env)
            lines = [json.loads(l) for l in done.stdout.splitlines()]
            if done.returncode != 0 or lines[-1].get("error", {}).get("code") != "segmenter.cancelled":
                failures.append(f"--cancel-after-bytes ended with {lines[-1:]} (exit {done.returncode})")
        finally:
            server.kill()
            server.wait()
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
