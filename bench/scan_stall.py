#!/usr/bin/env python3
"""How long the page's commands wait while a scan writes a large library,
against a real `quendrel --serve` on a fresh data folder.

    bench/scan_stall.py build/default/quendrel [--files 100000] [--bytes 1900] [--crowd 250]
    bench/scan_stall.py build/default/quendrel --large
    bench/scan_stall.py build/default/quendrel --files 20000 --cancel [SECONDS ...]

The first form writes a home folder of small transcripts (three fifths
Claude Code, two fifths Codex), starts the executable on it and runs a first
scan and then a rescan of the unchanged home, while clients on keep-alive
connections ask what the page asks during a scan:

  get_core_task          every 50 ms (the sources page follows the run)
  list_sessions          every 100 ms (the library's first page)
  count_favorite_sessions every 100 ms
  set_session_favorite   every 200 ms (a write of the state database)

For each scan it prints the worst wait of each client and of all of them
(and when in the scan it began), the scan's length, and the peak resident
memory of the process (VmHWM); then how long SIGTERM takes to end a first
scan signalled where the worst wait began. With --crowd N, instead, N such
clients (each asking one of the four commands at its pace, from several
processes) follow a first scan and then the idle library for as long again
(at most a minute), and each command's 99th percentile and worst wait are
printed for both.

The second form (--large) writes a home of 1 GiB in 3,000 conversations of
tool calls and replies, the largest transcript 60 MiB, the next ones each a
smaller share (the largest conversations are what one write of the scan
takes long over). Three readers ask count_favorite_sessions, list_sessions
and get_core_task every 100 ms during a first scan: alone, beside one client
that sets a favourite every 50 ms, and beside six of them; then once more
beside a client that saves the interface preferences and one that cancels a
run that does not exist (which asks the run store as any cancel does), each
every 50 ms, with a cancel of the scan sent half way. It prints the readers' 99th percentile and worst wait,
the writers' worst, and how long the cancel took to answer and to stop the
scan, each beside its limit: a write is answered within 100 ms during any
scan, and the readers wait no longer than they do alone.

With --cancel, instead, a first scan of the small transcripts is cancelled
at each of the moments given (seconds after its start; by default at once
and one second in), each on a fresh data folder, and it prints how long the
cancel took to answer and the run to end after it, beside their limits,
what the run's record says, how many conversations the library lists and a
search finds, and then the same once a rescan has completed the library.

The home folder and the data folders are removed afterwards (--home keeps
the home folder for another run).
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
WRITE_WORST_LIMIT_S = 0.1  # a favourite, a preference or a cancel, during any scan
CANCEL_END_LIMIT_S = 1.0  # from a cancel's answer to the end of its run, at any size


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


LARGE_FILES = 3000
LARGE_TOTAL_BYTES = 1 << 30
LARGE_LARGEST_BYTES = 60 << 20
PROSE_POOL_BYTES = 8 << 20


def large_sizes(files, total, largest):
    """Sizes a/(i+1) + b: the largest first, then each a smaller share, `total` in all."""
    harmonic = sum(1.0 / (i + 1) for i in range(files))
    a = (largest * files - total) / (files - harmonic)
    b = largest - a
    return [int(a / (i + 1) + b) for i in range(files)]


class ProsePool:
    """Slices of one long run of words, so that 1 GiB is written in a minute, not an hour."""

    def __init__(self, rng):
        self.rng = rng
        self.text = prose(PROSE_POOL_BYTES, rng)

    def take(self, low, high):
        length = self.rng.randint(low, high)
        at = self.rng.randrange(0, len(self.text) - length)
        return self.text[at:at + length]


def claude_turns(out, session_id, cwd, size, pool):
    """A Claude Code transcript of turns (question, answer, a tool call and its result) up to `size` bytes."""
    base = {"isSidechain": False, "userType": "external", "cwd": cwd, "sessionId": session_id,
            "version": "2.0.64", "gitBranch": "main"}
    written = 0
    parent = None
    n = 0

    def line(kind, message):
        nonlocal written, parent, n
        n += 1
        uuid = "%s-%d" % (session_id, n)
        record = dict(base, parentUuid=parent, type=kind, uuid=uuid, message=message,
                      timestamp="2025-09-03T%02d:%02d:%02d.000Z" % (8 + n // 3600 % 12, n // 60 % 60, n % 60))
        text = json.dumps(record) + "\n"
        out.write(text)
        written += len(text)
        parent = uuid

    while written < size:
        line("user", {"role": "user", "content": pool.take(200, 2000)})
        line("assistant", {"id": "msg_%d" % n, "type": "message", "role": "assistant", "model": "model-x",
                           "content": [{"type": "text", "text": pool.take(500, 6000)}]})
        tool = "toolu_%d" % n
        line("assistant", {"id": "msg_%d" % n, "type": "message", "role": "assistant", "model": "model-x",
                           "content": [{"type": "tool_use", "id": tool, "name": "Write",
                                        "input": {"file_path": "/home/dev/notes.md",
                                                  "content": pool.take(500, 10000)}}]})
        line("user", {"role": "user", "content": [{"tool_use_id": tool, "type": "tool_result",
                                                   "content": pool.take(500, 12000)}]})


def codex_turns(out, session_id, size, pool):
    """A Codex rollout of the same turns up to `size` bytes."""
    written = 0
    n = 0

    def line(payload):
        nonlocal written, n
        n += 1
        record = {"timestamp": "2025-11-17T%02d:%02d:%02d.000Z" % (8 + n // 3600 % 12, n // 60 % 60, n % 60),
                  "type": "response_item", "payload": payload}
        text = json.dumps(record) + "\n"
        out.write(text)
        written += len(text)

    meta = {"timestamp": "2025-11-17T08:00:00.000Z", "type": "session_meta",
            "payload": {"id": session_id, "timestamp": "2025-11-17T08:00:00.000Z", "cwd": "/home/dev/project",
                        "originator": "codex_cli_rs", "cli_version": "0.63.0", "source": "cli",
                        "model_provider": "openai"}}
    text = json.dumps(meta) + "\n"
    out.write(text)
    written += len(text)
    while written < size:
        line({"type": "message", "role": "user", "content": [{"type": "input_text", "text": pool.take(200, 2000)}]})
        line({"type": "message", "role": "assistant",
              "content": [{"type": "output_text", "text": pool.take(500, 6000)}]})
        call = "call_%d" % n
        line({"type": "function_call", "name": "shell", "call_id": call,
              "arguments": json.dumps({"command": ["bash", "-lc", pool.take(500, 10000)]})})
        line({"type": "function_call_output", "call_id": call,
              "output": json.dumps({"output": pool.take(500, 12000)})})


def write_large_home(home, seed=20251118):
    """3,000 conversations, 1 GiB in all, the largest 60 MiB; the large ones spread over the scan's order."""
    rng = random.Random(seed)
    pool = ProsePool(rng)
    sizes = large_sizes(LARGE_FILES, LARGE_TOTAL_BYTES, LARGE_LARGEST_BYTES)
    order = list(range(LARGE_FILES))
    rng.shuffle(order)
    for n, size in zip(order, sizes):
        session = "%08x-4c2d-4525-8d03-%012x" % (rng.getrandbits(32), rng.getrandbits(48))
        if n % 5 < 3:
            project = "-home-dev-project-%d" % (n % 97)
            folder = os.path.join(home, ".claude", "projects", project)
            name = session + ".jsonl"
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name), "w") as out:
                claude_turns(out, session, "/home/dev/project-%d" % (n % 97), size, pool)
        else:
            folder = os.path.join(home, ".codex", "sessions", "2025", "%02d" % (1 + n // 28 % 12),
                                  "%02d" % (1 + n % 28))
            name = "rollout-2025-11-17T08-00-00-%s.jsonl" % session
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name), "w") as out:
                codex_turns(out, session, size, pool)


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
        self.waits = []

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
            self.waits.append(waited)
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


def ended_run(client, run_id, every):
    """The run once it has ended, asked every `every` seconds, and when that answer came."""
    deadline = time.monotonic() + 3600
    while time.monotonic() < deadline:
        status, body = client.call("get_core_task", json.dumps({"processingRunId": run_id}).encode())
        if status == 200:
            run = json.loads(body)
            if run["status"] not in ("queued", "running", "cancelling"):
                return run, time.monotonic()
        time.sleep(every)
    raise RuntimeError("the scan did not end")


def wait_for_end(served, run_id):
    client = KeepAlive(served)
    try:
        return ended_run(client, run_id, 0.05)[0]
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


def percentile(waits, share):
    """The wait that `share` of all waits stay within."""
    if not waits:
        return 0.0
    ordered = sorted(waits)
    return ordered[max(0, min(len(ordered) - 1, int(len(ordered) * share + 0.999999) - 1))]


def favourite_body(k):
    flag = [False]

    def body():
        flag[0] = not flag[0]
        return json.dumps({"sessionId": "session:bench-favourite-%d" % k, "isFavorite": flag[0]}).encode()

    return body


def preferences_body():
    theme = [False]

    def body():
        theme[0] = not theme[0]
        return json.dumps({"preferences": {"language": "en", "theme": "dark" if theme[0] else "light",
                                           "display_fields": ["user", "assistant"],
                                           "sidebar_recent_mode": "agents_and_directories",
                                           "sidebar_recent_limit": 3}}).encode()

    return body


class SyncProbe(threading.Thread):
    """The floor under a durable write: a 4 KiB append and its fsync, every 50 ms, in the served home
    (the data folder's file system), as a commit of the state file appends to its WAL and syncs it."""

    def __init__(self, folder):
        super().__init__(daemon=True)
        self.path = os.path.join(folder, "sync-probe")
        self.waits = []
        self.done = threading.Event()

    def run(self):
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            block = b"\0" * 4096
            while not self.done.is_set():
                start = time.monotonic()
                os.write(fd, block)
                os.fsync(fd)
                self.waits.append(time.monotonic() - start)
                self.done.wait(0.05)
        finally:
            os.close(fd)

    def stop(self):
        self.done.set()
        self.join(PATIENCE_S)


def large_readers(served, run_id):
    return [
        Poller(served, "count_favorite_sessions", "count_favorite_sessions", b"{}", 0.1),
        Poller(served, "list_sessions", "list_sessions", b'{"query":{"offset":0,"limit":30}}', 0.1),
        Poller(served, "get_core_task", "get_core_task", json.dumps({"processingRunId": run_id}).encode(), 0.1),
    ]


def show_waits(label, clients, limit=None):
    waits = [w for c in clients for w in c.waits]
    failed = sum(c.failed for c in clients)
    note = f"{len(waits)} asked, {failed} failed"
    show(f"{label}: 99th percentile", percentile(waits, 0.99), "s", limit, note)
    show(f"{label}: worst", max(waits, default=0.0), "s", limit)
    return percentile(waits, 0.99), max(waits, default=0.0)


def large_scan(exe, home, label, writers, cancel_after=None, alone=None):
    """One first scan of the large home with the three readers and `writers` (name, command, body makers)."""
    print(label, flush=True)
    served = Served(exe)
    try:
        served_home(served, home)
        start = time.monotonic()
        run_id = start_scan(served)
        readers = large_readers(served, run_id)
        writing = [Poller(served, name, command, body, 0.05) for name, command, body in writers]
        for client in readers + writing:
            client.reset(start)
            client.start()
        probe = SyncProbe(served.home)
        probe.start()
        cancel = None
        if cancel_after is not None:
            time.sleep(cancel_after)
            client = KeepAlive(served)
            asked = time.monotonic()
            status, body = client.call("cancel_core_task", json.dumps({"processingRunId": run_id}).encode())
            cancel = (time.monotonic() - asked, status, body.decode(errors="replace"), asked)
            client.close()
        run = wait_for_end(served, run_id)
        took = time.monotonic() - start
        for client in readers + writing:
            client.stop()
        probe.stop()
        show("scan ended after", took, "s", note=f"{run['status']}, {run['progress'].get('completed_units')} of "
             f"{run['progress'].get('total_units')} sessions")
        # The readers alone are the limit of the readers beside writers.
        limits = alone or (None, None)
        waits = [w for c in readers for w in c.waits]
        failed = sum(c.failed for c in readers)
        p99, worst = percentile(waits, 0.99), max(waits, default=0.0)
        show("readers: 99th percentile", p99, "s", limits[0] and round(limits[0] * 1.5 + 0.005, 3),
             f"{len(waits)} asked, {failed} failed")
        show("readers: worst", worst, "s", limits[1] and round(limits[1] * 1.5 + 0.05, 3))
        for client in readers:
            show(f"  {client.name_}: 99th percentile / worst", percentile(client.waits, 0.99), "s",
                 note=f"worst {client.longest:.3f} s, began {client.longest_at:.1f} s in")
        show("the floor, a 4 KiB append and fsync: 99th percentile", percentile(probe.waits, 0.99), "s",
             note=f"worst {max(probe.waits, default=0.0):.3f} s; {len(probe.waits)} made")
        for command in dict.fromkeys(c.command for c in writing):
            same = [c for c in writing if c.command == command]
            show_waits(f"{len(same)} x {command}", same, WRITE_WORST_LIMIT_S)
        if cancel:
            show("cancel_core_task answered after", cancel[0], "s", WRITE_WORST_LIMIT_S,
                 f"{cancel[1]} {cancel[2]}, sent {cancel[3] - start:.1f} s in")
            show("the scan stopped after the cancel in", took - (cancel[3] - start), "s",
                 note=f"status {run['status']}")
        show("peak resident (VmHWM)", status_mib(served.pid, "VmHWM"), "MiB", PEAK_LIMIT_MIB)
        return p99, worst, took
    finally:
        served.close()


def large_case(exe, home):
    favourites = lambda n: [("set_session_favorite", "set_session_favorite", favourite_body(k))  # noqa: E731
                            for k in range(n)]
    p99, worst, took = large_scan(exe, home, "first scan, three readers alone", [])
    alone = (p99, worst)
    large_scan(exe, home, "first scan, three readers and one favourite every 50 ms", favourites(1), alone=alone)
    large_scan(exe, home, "first scan, three readers and six clients each setting a favourite every 50 ms",
               favourites(6), alone=alone)
    # A cancel of a run that does not exist asks the run store as a cancel
    # does, without stopping the scan.
    no_run = json.dumps({"processingRunId": "boundary-0-0-0"}).encode()
    large_scan(exe, home, "first scan, three readers, the preferences saved and a cancel of no run asked every "
               "50 ms, the scan cancelled half way",
               [("update_ui_preferences", "update_ui_preferences", preferences_body()),
                ("cancel_core_task", "cancel_core_task", no_run)],
               cancel_after=took / 2, alone=alone)


# --------------------------------------------------------------- a cancel

def library_counts(served):
    """(listed, searchable): the sessions the library lists, and those a search finds (one reply of each
    transcript says "Done.")."""
    _, body = served.call("list_sessions", b'{"query":{"offset":0,"limit":1}}')
    listed = json.loads(body)["total"]
    _, body = served.call("search_sessions", b'{"query":{"text":"Done","offset":0,"limit":1}}')
    return listed, json.loads(body)["total"]


def run_note(run):
    progress = run["progress"]
    return (f"{run['status']}, {progress.get('completed_units')} of {progress.get('total_units')} indexed, "
            f"{run['counts']['succeeded']} added")


def cancel_case(exe, home, at):
    print(f"first scan cancelled {at:.1f} s in", flush=True)
    served = Served(exe)
    client = KeepAlive(served)
    try:
        served_home(served, home)
        start = time.monotonic()
        run_id = start_scan(served)
        time.sleep(max(at - (time.monotonic() - start), 0.0))
        asked = time.monotonic()
        status, body = client.call("cancel_core_task", json.dumps({"processingRunId": run_id}).encode())
        answered = time.monotonic()
        run, ended = ended_run(client, run_id, 0.005)
        listed, searchable = library_counts(served)
        show("cancel_core_task answered after", answered - asked, "s", WRITE_WORST_LIMIT_S,
             f"{status} {body.decode(errors='replace')}, sent {asked - start:.2f} s in")
        show("the run ended after the cancel's answer in", ended - answered, "s", CANCEL_END_LIMIT_S,
             run_note(run))
        show("listed / found by a search", f"{listed} / {searchable}", "")
        again = wait_for_end(served, start_scan(served))
        listed, searchable = library_counts(served)
        show("after a rescan: listed / found by a search", f"{listed} / {searchable}", "", note=run_note(again))
    finally:
        client.close()
        served.close()


# ------------------------------------------------------------ a crowd of clients

CROWD_COMMANDS = (
    ("get_core_task", 0.05),
    ("list_sessions", 0.1),
    ("count_favorite_sessions", 0.1),
    ("set_session_favorite", 0.2),
)


CROWD_SEARCH_BODY = b'{"query":{"text":"probe session number 37","offset":0,"limit":40}}'


def crowd_worker(port, token, run_id, members, ends, results, commands=CROWD_COMMANDS):
    """One process of the crowd: its members on threads (member i asks the command i of `commands`, cycling);
    at each end, the waits so far by command."""
    served = type("Address", (), {"port": port, "token": token})()
    clients = []
    for i in members:
        command, every = commands[i % len(commands)]
        body = {"get_core_task": json.dumps({"processingRunId": run_id}).encode(),
                "list_sessions": b'{"query":{"offset":0,"limit":30}}',
                "count_favorite_sessions": b"{}",
                "search_sessions": CROWD_SEARCH_BODY}.get(command) or favourite_body(i)
        clients.append(Poller(served, command, command, body, every))
    origin = time.monotonic()
    for client in clients:
        client.reset(origin)
        client.start()
    out = []
    for end in ends:
        while end.value > time.monotonic():  # far in the future until the phase is told to end
            time.sleep(0.05)
        by_command = {}
        for client in clients:
            entry = by_command.setdefault(client.command, [[], 0])
            entry[0].extend(client.waits)
            entry[1] += client.failed
            client.reset(time.monotonic())
        out.append(by_command)
    for client in clients:
        client.stop()
    results.put(out)


def crowd_case(exe, home, size):
    import multiprocessing
    print(f"{size} keep-alive clients during a first scan, then as long with the library idle", flush=True)
    served = Served(exe)
    try:
        served_home(served, home)
        context = multiprocessing.get_context("fork")
        ends = [context.Value("d", 1e18), context.Value("d", 1e18)]
        results = context.Queue()
        start = time.monotonic()
        run_id = start_scan(served)
        processes = []
        workers = min(8, size)
        for w in range(workers):
            members = list(range(w, size, workers))
            process = context.Process(target=crowd_worker,
                                      args=(served.port, served.token, run_id, members, ends, results))
            process.start()
            processes.append(process)
        run = wait_for_end(served, run_id)
        took = time.monotonic() - start
        ends[0].value = time.monotonic()
        time.sleep(min(took, 60.0))
        ends[1].value = time.monotonic()
        gathered = [results.get(timeout=PATIENCE_S) for _ in processes]
        for process in processes:
            process.join(PATIENCE_S)
        show("scan ended after", took, "s", note=f"{run['status']}, {run['progress'].get('total_units')} sessions")
        for phase, label in enumerate(("during the scan", "idle")):
            print(f"  {label}", flush=True)
            merged = {}
            for out in gathered:
                for command, (waits, failed) in out[phase].items():
                    entry = merged.setdefault(command, [[], 0])
                    entry[0].extend(waits)
                    entry[1] += failed
            every = [w for waits, _ in merged.values() for w in waits]
            for command, (waits, failed) in merged.items():
                show(f"{command}: 99th percentile", percentile(waits, 0.99), "s",
                     note=f"worst {max(waits, default=0.0):.3f} s; {len(waits)} asked, {failed} failed")
            show("every command: 99th percentile", percentile(every, 0.99), "s", WORST_WAIT_LIMIT_S)
            show("every command: worst", max(every, default=0.0), "s")
        show("peak resident (VmHWM)", status_mib(served.pid, "VmHWM"), "MiB", PEAK_LIMIT_MIB)
    finally:
        served.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("executable")
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--bytes", type=int, default=1900, help="size of each transcript")
    parser.add_argument("--home", help="a folder for the transcripts, kept afterwards and used again when "
                        "it holds them already (written with the same options)")
    parser.add_argument("--large", action="store_true",
                        help="the home of 1 GiB in 3,000 conversations, with favourite and preference writers")
    parser.add_argument("--crowd", type=int, default=0, help="follow a first scan with this many clients instead")
    parser.add_argument("--cancel", type=float, nargs="*", metavar="SECONDS",
                        help="cancel a first scan this long after its start instead (default: 0 and 1)")
    args = parser.parse_args()
    exe = os.path.abspath(args.executable)
    print(exe, flush=True)
    print(f"load average before: {' '.join('%.2f' % x for x in os.getloadavg())}", flush=True)
    home = os.path.abspath(args.home) if args.home else tempfile.mkdtemp(prefix="quendrel-stall-home-")
    try:
        start = time.monotonic()
        if args.large:
            if not os.path.exists(os.path.join(home, "written")):
                write_large_home(home)
                with open(os.path.join(home, "written"), "w") as out:
                    out.write("large\n")
            print(f"home folder: {LARGE_FILES} conversations, {LARGE_TOTAL_BYTES >> 20} MiB, the largest "
                  f"{LARGE_LARGEST_BYTES >> 20} MiB, ready in {time.monotonic() - start:.1f} s", flush=True)
            large_case(exe, home)
            print(f"load average after: {' '.join('%.2f' % x for x in os.getloadavg())}", flush=True)
            return 0
        if not os.path.exists(os.path.join(home, "written")):
            write_home(home, args.files, args.bytes)
            with open(os.path.join(home, "written"), "w") as out:
                out.write(f"{args.files} {args.bytes}\n")
        print(f"home folder: {args.files} transcripts of about {args.bytes} bytes, ready in "
              f"{time.monotonic() - start:.1f} s", flush=True)
        if args.cancel is not None:
            for at in args.cancel or (0.0, 1.0):
                cancel_case(exe, home, at)
        elif args.crowd:
            crowd_case(exe, home, args.crowd)
        else:
            served = Served(exe)
            try:
                served_home(served, home)
                at = watched_scan(served, "first scan")
                watched_scan(served, "rescan, nothing changed")
            finally:
                served.close()
            end_during_scan(exe, home, max(at, 0.5))
        print(f"load average after: {' '.join('%.2f' % x for x in os.getloadavg())}", flush=True)
    finally:
        if not args.home:
            shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
