#!/usr/bin/env python3
"""How long the page's commands wait while a scan writes a large library,
against a real `quendrel --serve` on a fresh data folder.

    bench/scan_stall.py build/default/quendrel [--files 100000] [--bytes 1900]

It writes a home folder of small transcripts (three fifths Claude Code, two
fifths Codex), starts the executable on it and runs a first scan and then a
rescan of the unchanged home, while clients on keep-alive connections ask
what the page asks during a scan:

  get_core_task          every 50 ms (the sources page follows the run)
  list_sessions          every 100 ms (the library's first page)
  count_favorite_sessions every 100 ms
  set_session_favorite   every 200 ms (a write of the state database)

For each scan it prints the worst wait of each client and of all of them
(and when in the scan it began), the scan's length, and the peak resident
memory of the process (VmHWM); then how long SIGTERM takes to end a first
scan signalled where the worst wait began. Each figure stands beside its
limit. The home folder and the data folder are removed afterwards.
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_heavy_requests import Served, show, status_mib  # noqa: E402

WORST_WAIT_LIMIT_S = 0.25
END_LIMIT_S = 2.0
PEAK_LIMIT_MIB = 512  # the whole process, the pages it maps of the index file included
PATIENCE_S = 120.0


# ------------------------------------------------------------ the home folder

def claude_transcript(session_id, cwd, size, rng):
    head = ('{"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"%s","sessionId":"%s",'
            '"version":"2.0.64","gitBranch":"main","type":"user","uuid":"%s-u","timestamp":'
            '"2025-09-03T08:00:00.000Z","message":{"role":"user","content":"' % (cwd, session_id, session_id))
    reply = ('{"parentUuid":"%s-u","isSidechain":false,"userType":"external","cwd":"%s","sessionId":"%s",'
             '"version":"2.0.64","gitBranch":"main","type":"assistant","uuid":"%s-a","timestamp":'
             '"2025-09-03T08:00:05.000Z","message":{"id":"msg_1","type":"message","role":"assistant",'
             '"model":"model-x","content":[{"type":"text","text":"Done."}]}}\n'
             % (session_id, cwd, session_id, session_id))
    room = max(size - len(head) - len(reply) - 4, 8)
    return head + prose(room, rng) + '"}}\n' + reply


def codex_rollout(session_id, size, rng):
    meta = ('{"timestamp":"2025-11-17T15:30:28.000Z","type":"session_meta","payload":{"id":"%s",'
            '"timestamp":"2025-11-17T15:30:28.000Z","cwd":"/home/dev/project","originator":"codex_cli_rs",'
            '"cli_version":"0.63.0","source":"cli","model_provider":"openai"}}\n' % session_id)
    user = '{"timestamp":"2025-11-17T15:30:29.000Z","type":"response_item","payload":{"type":"message",' \
           '"role":"user","content":[{"type":"input_text","text":"'
    reply = '{"timestamp":"2025-11-17T15:30:31.000Z","type":"response_item","payload":{"type":"message",' \
            '"role":"assistant","content":[{"type":"output_text","text":"Done."}]}}\n'
    room = max(size - len(meta) - len(user) - len(reply) - 8, 8)
    return meta + user + prose(room, rng) + '"}]}}\n' + reply


def prose(length, rng):
    """`length` characters of words."""
    words = []
    total = 0
    while total < length:
        word = rng.choice(WORDS)
        words.append(word)
        total += len(word) + 1
    return " ".join(words)[:length]


WORDS = ("parser", "index", "value", "render", "thread", "buffer", "module", "change", "review", "search",
         "the", "a", "of", "to", "and", "in", "is", "for", "with", "on")


def write_home(home, files, size, seed=20251117):
    rng = random.Random(seed)
    claude = files * 3 // 5
    for n in range(files):
        session = "%08x-4c2d-4525-8d03-%012x" % (rng.getrandbits(32), rng.getrandbits(48))
        if n < claude:
            project = "-home-dev-project-%d" % (n % 97)
            folder = os.path.join(home, ".claude", "projects", project)
            text = claude_transcript(session, "/home/dev/project-%d" % (n % 97), size, rng)
            name = session + ".jsonl"
        else:
            k = n - claude
            folder = os.path.join(home, ".codex", "sessions", "2025", "%02d" % (1 + k // 28 % 12),
                                  "%02d" % (1 + k % 28))
            text = codex_rollout(session, size, rng)
            name = "rollout-2025-11-17T15-30-28-%s.jsonl" % session
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w") as out:
            out.write(text)


# ------------------------------------------------------------------ clients

class KeepAlive:
    """One persistent HTTP/1.1 connection to the bridge."""

    def __init__(self, served):
        self.served = served
        self.sock = None

    def call(self, command, body):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.served.port), timeout=PATIENCE_S)
        head = (f"POST /invoke/{command} HTTP/1.1\r\nHost: 127.0.0.1:{self.served.port}\r\n"
                f"X-Quendrel-Token: {self.served.token}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n")
        try:
            self.sock.sendall(head.encode() + body)
            return self.read()
        except OSError:
            self.close()
            raise

    def read(self):
        data = bytearray()
        while b"\r\n\r\n" not in data:
            piece = self.sock.recv(65536)
            if not piece:
                raise OSError("closed")
            data += piece
        head, _, rest = bytes(data).partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        body = bytearray(rest)
        while len(body) < length:
            piece = self.sock.recv(65536)
            if not piece:
                raise OSError("closed")
            body += piece
        if b"connection: close" in head.lower():
            self.close()
        return status, bytes(body[:length])

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


class Poller(threading.Thread):
    """Asks one command every `every` seconds; keeps its longest wait and when that wait began."""

    def __init__(self, served, name, command, body, every):
        super().__init__(daemon=True)
        self.served = served
        self.name_ = name
        self.command = command
        self.body = body
        self.every = every
        self.client = KeepAlive(served)
        self.reset(time.monotonic())
        self.done = threading.Event()

    def reset(self, origin):
        self.origin = origin
        self.longest = 0.0
        self.longest_at = 0.0
        self.count = 0
        self.failed = 0

    def run(self):
        while not self.done.is_set():
            body = self.body() if callable(self.body) else self.body
            start = time.monotonic()
            try:
                status, _ = self.client.call(self.command, body)
                if status != 200:
                    self.failed += 1
            except OSError:
                self.failed += 1
            waited = time.monotonic() - start
            if waited > self.longest:
                self.longest = waited
                self.longest_at = start - self.origin
            self.count += 1
            self.done.wait(self.every)

    def stop(self):
        self.done.set()
        self.join(PATIENCE_S)
        self.client.close()


def start_scan(served):
    status, body = served.call("scan_all_sources", b"{}")
    if status != 200:
        raise RuntimeError(f"scan refused: {status} {body[:200]!r}")
    return json.loads(body)["processing_run_id"]


def wait_for_end(served, run_id):
    client = KeepAlive(served)
    try:
        deadline = time.monotonic() + 3600
        while time.monotonic() < deadline:
            status, body = client.call("get_core_task", json.dumps({"processingRunId": run_id}).encode())
            if status == 200:
                run = json.loads(body)
                if run["status"] not in ("queued", "running", "cancelling"):
                    return run
            time.sleep(0.05)
        raise RuntimeError("the scan did not end")
    finally:
        client.close()


def pollers(served, run_id):
    flag = [False]

    def favourite():
        flag[0] = not flag[0]
        return json.dumps({"sessionId": "session:bench-favourite", "isFavorite": flag[0]}).encode()

    return [
        Poller(served, "get_core_task", "get_core_task",
               json.dumps({"processingRunId": run_id}).encode(), 0.05),
        Poller(served, "list_sessions", "list_sessions", b'{"query":{"offset":0,"limit":30}}', 0.1),
        Poller(served, "count_favorite_sessions", "count_favorite_sessions", b"{}", 0.1),
        Poller(served, "set_session_favorite", "set_session_favorite", favourite, 0.2),
    ]


def watched_scan(served, label):
    print(f"{label}", flush=True)
    start = time.monotonic()
    run_id = start_scan(served)
    clients = pollers(served, run_id)
    for client in clients:
        client.reset(start)
        client.start()
    run = wait_for_end(served, run_id)
    took = time.monotonic() - start
    for client in clients:
        client.stop()
    worst = max(clients, key=lambda c: c.longest)
    show("scan ended after", took, "s",
         note=f"{run['status']}, {run['progress'].get('total_units')} sessions")
    for client in clients:
        show(f"worst wait of {client.name_}", client.longest, "s", WORST_WAIT_LIMIT_S,
             f"began {client.longest_at:.1f} s in; {client.count} asked, {client.failed} failed")
    show("worst wait of any client", worst.longest, "s", WORST_WAIT_LIMIT_S)
    show("peak resident so far (VmHWM)", status_mib(served.pid, "VmHWM"), "MiB", PEAK_LIMIT_MIB)
    return worst.longest_at


def end_during_scan(exe, home, at):
    served = Served(exe)
    try:
        served_home(served, home)
        start = time.monotonic()
        start_scan(served)
        time.sleep(max(at - (time.monotonic() - start), 0.0))
        took = served.end_seconds()
        show(f"SIGTERM {at:.1f} s into a first scan: ended after", took, "s", END_LIMIT_S)
    finally:
        served.close()


def served_home(served, home):
    """Points the served process's home at the shared transcripts."""
    for folder in (".claude", ".codex"):
        os.symlink(os.path.join(home, folder), os.path.join(served.home, folder))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("executable")
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--bytes", type=int, default=1900, help="size of each transcript")
    parser.add_argument("--home", help="a folder for the transcripts, kept afterwards and used again when "
                        "it holds them already (written with the same --files and --bytes)")
    args = parser.parse_args()
    exe = os.path.abspath(args.executable)
    print(exe, flush=True)
    home = os.path.abspath(args.home) if args.home else tempfile.mkdtemp(prefix="quendrel-stall-home-")
    try:
        start = time.monotonic()
        if not os.path.exists(os.path.join(home, "written")):
            write_home(home, args.files, args.bytes)
            with open(os.path.join(home, "written"), "w") as out:
                out.write(f"{args.files} {args.bytes}\n")
        print(f"home folder: {args.files} transcripts of about {args.bytes} bytes, ready in "
              f"{time.monotonic() - start:.1f} s", flush=True)
        served = Served(exe)
        try:
            served_home(served, home)
            at = watched_scan(served, "first scan")
            watched_scan(served, "rescan, nothing changed")
        finally:
            served.close()
        end_during_scan(exe, home, max(at, 0.5))
    finally:
        if not args.home:
            shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
