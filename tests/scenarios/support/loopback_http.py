#!/usr/bin/python3
"""A loopback HTTP server for the model-download tests and benchmark.

usage: loopback_http.py ROOT [--log FILE] [--stall-connect]

Serves the files of ROOT on 127.0.0.1 at a free port, printed as the first line of standard
output. The first path component chooses how a file is answered (?at=N picks a byte position):
  /range/F     206 for a Range request, else 200        /norange/F   200, the range ignored
  /404/F       404                                      /short/F     a complete body 100 bytes short
  /cut/F       the body broken off at N                 /flip/F      byte N changed
  /gzip/F      gzip-encoded                             /redirect/F  302 to /range/F
  /stall/F     N bytes, then nothing                    /endless/F   zeros without end
  /slow/F      as /range, 64 KiB (or ?chunk bytes) every ?ms milliseconds
  /inflating/F gzip-encoded zeros, 256 MiB once inflated, whatever F holds
A request in proxy form (an absolute URL) is answered the same way; CONNECT waits forever with
--stall-connect, else is refused. Each request is appended to --log as one JSON line.
"""

import argparse
import gzip
import json
import os
import socketserver
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 1 << 20
INFLATED_MIB = 256


def inflating_body():
    """A gzip member of INFLATED_MIB MiB of zeros, made a MiB at a time (about 256 KiB)."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(CHUNK)
    parts = [packer.compress(zeros) for _ in range(INFLATED_MIB)]
    parts.append(packer.flush())
    return b"".join(parts)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        if self.server.log_path:
            with self.server.log_lock, open(self.server.log_path, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "range": self.headers.get("Range")}) + "\n")

    def do_CONNECT(self):
        self.record()
        if self.server.stall_connect:
            while True:
                time.sleep(1)
        self.send_error(405)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.lstrip("/").split("/", 1)
        mode = parts[0]
        name = parts[1] if len(parts) > 1 else ""
        path = os.path.join(self.server.root, name)
        if mode == "404" or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/range/" + name)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        at = int(query.get("at", [size // 2])[0])
        if mode == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            zeros = bytes(CHUNK)
            try:
                while True:
                    self.wfile.write(zeros)
            except OSError:
                return
        if mode == "inflating":
            with self.server.log_lock:
                if self.server.inflating is None:
                    self.server.inflating = inflating_body()
            body = self.server.inflating
            # The client stops reading part way: nothing more is read from this connection.
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass
            return
        if mode == "gzip":
            with open(path, "rb") as f:
                body = gzip.compress(f.read(), 1)
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        start = 0
        wanted = self.headers.get("Range")
        if wanted and mode in ("range", "slow", "cut", "stall") and wanted.startswith("bytes="):
            start = int(wanted[len("bytes="):].split("-")[0])
        end = size - 100 if mode == "short" else size
        self.send_response(206 if start > 0 else 200)
        if start > 0:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Length", str(max(0, end - start)))
        self.end_headers()
        delay = int(query.get("ms", ["0"])[0]) / 1000.0
        slow_chunk = int(query.get("chunk", ["65536"])[0])
        with open(path, "rb") as f:
            f.seek(start)
            pos = start
            try:
                while pos < end:
                    step = min(CHUNK if mode != "slow" else slow_chunk, end - pos)
                    if mode in ("cut", "stall"):
                        if pos >= at:
                            self.break_off(mode)
                            return
                        step = min(step, at - pos)
                    data = f.read(step)
                    if mode == "flip" and pos <= at < pos + len(data):
                        data = bytearray(data)
                        data[at - pos] ^= 0xFF
                        data = bytes(data)
                    self.wfile.write(data)
                    pos += len(data)
                    if delay:
                        time.sleep(delay)
            except OSError:
                return

    def break_off(self, mode):
        """"cut" closes the connection mid-body; "stall" sends nothing more, ever."""
        if mode == "cut":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        while True:
            time.sleep(1)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--log")
    parser.add_argument("--stall-connect", action="store_true")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.stall_connect = args.stall_connect
    server.inflating = None
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
