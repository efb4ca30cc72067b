#!/usr/bin/env python3
"""Requests that cost the bridge far more than their size, against a real
`quendrel --serve` on a fresh data folder.

    bench/bridge_heavy_requests.py build/default/quendrel [--only a,b,c]

a  a 60 MB JSON body of numbers (under the 64 MiB cap) to `list_sessions`
b  `list_sessions` filtered on 175,000 product ids (about 1.4 MB)
c  60 clients that ask for an 18 MB session view and never read it

For each it prints the longest wait of another command (a cheap one, asked
every 100 ms from the moment the request goes out), the resident memory of
the process, how long SIGTERM takes to end it while the request is being
handled, and what the caller gets; each figure beside its limit. Every run
starts the executable anew in a temporary home folder, which is removed.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

OTHER_COMMAND_LIMIT_S = 1.0
END_LIMIT_S = 2.0
PEAK_LIMIT_MIB = 400  # (a), (b): the whole process
HELD_ANSWERS_LIMIT_MIB = 400  # (c): above what it held before the clients came
PATIENCE_S = 120.0
SIGTERM_DELAYS_S = (0.2, 1.0)


def status_mib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


class Served:
    """One `quendrel --serve` in a home folder of its own."""

    def __init__(self, exe, claude_config=None):
        self.home = tempfile.mkdtemp(prefix="quendrel-bench-")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QUENDREL_") and k not in ("HOME", "XDG_DATA_HOME", "CLAUDE_CONFIG_DIR")}
        env["HOME"] = self.home
        if claude_config:
            env["CLAUDE_CONFIG_DIR"] = claude_config
        self.stderr = open(os.path.join(self.home, "stderr.txt"), "wb")
        self.process = subprocess.Popen([exe, "--serve"], env=env, stdout=subprocess.PIPE,
                                        stderr=self.stderr, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        match = re.match(r"^Serving Quendrel at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})$", line.strip())
        if not match:
            self.close()
            raise RuntimeError(f"no serving line from {exe}: {line!r}")
        self.port = int(match.group(1))
        self.token = match.group(2)

    @property
    def pid(self):
        return self.process.pid

    def request(self, command, body):
        head = (f"POST /invoke/{command} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"X-Quendrel-Token: {self.token}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
        return head.encode() + body

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE_S)

    def call(self, command, body=b"{}"):
        """(status, body) of one command, read whole."""
        with self.connect() as client:
            client.sendall(self.request(command, body))
            return read_answer(client)

    def end_seconds(self):
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(PATIENCE_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return time.monotonic() - start

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)


def read_answer(client):
    data = bytearray()
    while True:
        piece = client.recv(1 << 20)
        if not piece:
            break
        data += piece
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    if b"transfer-encoding: chunked" in head.lower():
        body = unchunk(body)
    return status, body


def unchunk(body):
    out = bytearray()
    while body:
        size_text, _, rest = body.partition(b"\r\n")
        size = int(size_text.split(b";")[0], 16)
        if size == 0:
            break
        out += rest[:size]
        body = rest[size + 2:]
    return bytes(out)


class Pinger(threading.Thread):
    """Asks a cheap command every 100 ms; keeps the longest wait."""

    def __init__(self, served):
        super().__init__(daemon=True)
        self.served = served
        self.longest = 0.0
        self.failed = 0
        self.count = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            start = time.monotonic()
            try:
                status, _ = self.served.call("count_favorite_sessions")
                if status != 200:
                    self.failed += 1
            except OSError:
                self.failed += 1
            self.longest = max(self.longest, time.monotonic() - start)
            self.count += 1
            self.done.wait(0.1)

    def stop(self):
        self.done.set()
        self.join(PATIENCE_S)
        return self.longest


class Resident(threading.Thread):
    """Samples VmRSS every 50 ms: its peak, and the times it stood above a mark."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.samples = []  # (seconds since start, MiB)
        self.start_time = time.monotonic()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.samples.append((time.monotonic() - self.start_time, status_mib(self.pid, "VmRSS")))
            self.done.wait(0.05)

    def stop(self):
        self.done.set()
        self.join()
        return max((mib for _, mib in self.samples), default=0)

    def seconds_above(self, mark):
        above = [t for t, mib in self.samples if mib > mark]
        return (above[-1] - above[0]) if above else 0.0


def verdict(value, limit):
    return "ok" if value < limit else "OVER"


def show(name, value, unit, limit=None, note=""):
    text = f"  {name:<44} {value:>10.3f} {unit:<4}" if isinstance(value, float) else \
        f"  {name:<44} {value:>10} {unit:<4}"
    if limit is not None:
        text += f"  limit < {limit} {unit}: {verdict(value, limit)}"
    if note:
        text += f"  ({note})"
    print(text, flush=True)


def send_in_background(served, data):
    """Sends one request on a connection of its own; the thread ends once the last byte is written."""
    client = served.connect()
    sender = threading.Thread(target=client.sendall, args=(data,), daemon=True)
    sender.start()
    return client, sender


def heavy_request(exe, label, command, body):
    print(f"{label}: {command} with a body of {len(body) / 1e6:.2f} MB", flush=True)
    served = Served(exe)
    try:
        resident = Resident(served.pid)
        resident.start()
        pinger = Pinger(served)
        pinger.start()
        start = time.monotonic()
        client, sender = send_in_background(served, served.request(command, body))
        status, answer = read_answer(client)
        answered = time.monotonic() - start
        client.close()
        time.sleep(0.5)  # a ping or two after the answer
        other = pinger.stop()
        peak = max(resident.stop(), status_mib(served.pid, "VmHWM"))
        show("answered after", answered, "s", note=f"status {status}: {answer[:110].decode(errors='replace')}")
        show("longest wait of another command", other, "s", OTHER_COMMAND_LIMIT_S,
             f"{pinger.count} asked, {pinger.failed} failed")
        show("peak resident (VmHWM)", peak, "MiB", PEAK_LIMIT_MIB)
        show("SIGTERM after the answer: ended after", served.end_seconds(), "s", END_LIMIT_S)
    finally:
        served.close()

    # Anew, SIGTERM a while after the last byte is written: the request is
    # then being read, parsed or run (the signal's delay is shown).
    for delay in SIGTERM_DELAYS_S:
        served = Served(exe)
        try:
            client, sender = send_in_background(served, served.request(command, body))
            sender.join()
            time.sleep(delay)
            client.setblocking(False)
            try:
                already = bool(client.recv(1, socket.MSG_PEEK))
            except BlockingIOError:
                already = False
            end = served.end_seconds()
            show(f"SIGTERM {delay} s after the body: ended after", end, "s", END_LIMIT_S,
                 "its answer had come already" if already else "no answer yet when signalled")
            client.close()
        finally:
            served.close()


def numbers_body():
    # Thirty million values: 60 MB, under the 64 MiB cap.
    return b'{"query":{},"numbers":[' + b"1," * 30_000_000 + b"1]}"


def product_ids_body():
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"

    def base36(n):
        return "".join(digits[(n // 36 ** k) % 36] for k in (3, 2, 1, 0))

    ids = ",".join(f'"p{base36(i)}"' for i in range(175_000))
    return ('{"query":{"source_product_ids":[' + ids + "]}}").encode()


def write_long_transcript(path):
    """A Claude Code transcript whose session view is about 18 MB."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    content = json.dumps([{"type": "text", "text": "word " * 3000}])
    with open(path, "w") as out:
        for i in range(1200):
            role = "user" if i % 2 == 0 else "assistant"
            out.write('{"type":"%s","sessionId":"long-view","uuid":"m%d","cwd":"/work/demo",'
                      '"timestamp":"2025-09-03T00:47:19.293Z","message":{"role":"%s","content":%s}}\n'
                      % (role, i, role, content))


def scan(served):
    status, body = served.call("scan_all_sources", b"")
    if status != 200:
        raise RuntimeError(f"scan refused: {status} {body[:200]!r}")
    run_id = json.loads(body)["processing_run_id"]
    for _ in range(3000):
        status, body = served.call("get_core_task", json.dumps({"processingRunId": run_id}).encode())
        state = json.loads(body)["status"]
        if state in ("succeeded", "failed", "cancelled"):
            return state
        time.sleep(0.05)
    return "unfinished"


def unread_views(exe, clients=60, watch_s=45.0):
    print(f"c: {clients} clients ask for a large session view and never read it", flush=True)
    claude = tempfile.mkdtemp(prefix="quendrel-bench-claude-")
    try:
        write_long_transcript(os.path.join(claude, "projects/-work-demo/long-view.jsonl"))
        served = Served(exe, claude)
        try:
            state = scan(served)
            if state != "succeeded":
                raise RuntimeError(f"scan ended {state}")
            _, page = served.call("list_sessions", b'{"query":{}}')
            session_id = json.loads(page)["items"][0]["session_id"]
            view_request = served.request("get_session_view", json.dumps({"sessionId": session_id}).encode())
            with served.connect() as one:
                one.sendall(view_request)
                status, view = read_answer(one)
            before = status_mib(served.pid, "VmRSS")
            show("session view", len(view) / 1e6, "MB", note=f"status {status}")
            show("resident before the clients", before, "MiB")

            resident = Resident(served.pid)
            resident.start()
            pinger = Pinger(served)
            pinger.start()
            sockets = []
            for _ in range(clients):
                # A small receive buffer: what is not taken stays with the server.
                client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                client.connect(("127.0.0.1", served.port))
                client.sendall(view_request)
                sockets.append(client)
            time.sleep(watch_s)
            other = pinger.stop()
            peak = resident.stop()
            answered = busy = other_status = 0
            for client in sockets:
                client.settimeout(2.0)
                try:
                    head = client.recv(64)
                except OSError:
                    head = b""
                if head.startswith(b"HTTP/1.1 200 "):
                    answered += 1
                elif head.startswith(b"HTTP/1.1 503 "):
                    busy += 1
                else:
                    other_status += 1
                client.close()
            show("peak resident while they wait", peak, "MiB", before + HELD_ANSWERS_LIMIT_MIB,
                 f"{peak - before} MiB above before")
            show("time resident stood 200 MiB above before", resident.seconds_above(before + 200), "s",
                 note=f"watched {watch_s:.0f} s")
            show("clients answered 200", answered, "")
            show("clients answered 503 (busy)", busy, "")
            show("clients with neither", other_status, "")
            show("longest wait of another command", other, "s", OTHER_COMMAND_LIMIT_S,
                 f"{pinger.count} asked, {pinger.failed} failed")
            show("SIGTERM: ended after", served.end_seconds(), "s", END_LIMIT_S)
        finally:
            served.close()
    finally:
        shutil.rmtree(claude, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("executable")
    parser.add_argument("--only", default="a,b,c", help="which of a, b, c to run (comma-separated)")
    args = parser.parse_args()
    exe = os.path.abspath(args.executable)
    chosen = set(args.only.split(","))
    print(f"{exe}", flush=True)
    if "a" in chosen:
        heavy_request(exe, "a", "list_sessions", numbers_body())
    if "b" in chosen:
        heavy_request(exe, "b", "list_sessions", product_ids_body())
    if "c" in chosen:
        unread_views(exe)
    return 0


if __name__ == "__main__":
    sys.exit(main())
