#!/usr/bin/env python3
"""How long the index's journal grows while clients read back to back during
a first scan of a large library, against a real `quendrel --serve`.

    bench/index_journal.py build/default/quendrel [--readers 0,2,12] [--scale 1.0] [--home DIR]

The home is scan_stall.py's large one (--large there): 3,000 conversations
of tool calls and replies, 1 GiB in all, the largest transcript 60 MiB;
--scale takes that share of the count, of the total and of the largest
(0.25: 750 conversations, 256 MiB, the largest 15 MiB). For each number of
readers the executable starts on a fresh data folder and scans the home
while that many clients each search ("render buffer", the first 40 hits)
and list (the library's first page) back to back, on keep-alive
connections, as a crowd of pages does while a scan runs; and the reads go on
for 30 s after the scan's end. A look at index.sqlite3-wal every 20 ms
gives, each beside its limit:

  the journal's peak during the scan, beside the database's size then;
  how often it started over (as far as the looks saw);
  its size at the scan's end and 30 s after it;
  the readers' 99th percentile (the lists' and the searches') beside what
    the same readers take once the scan is over;
  how long SIGTERM then takes to end the process, the reads still going,
    and which -wal and -shm files it leaves in the data folder.

The home folder and the data folders are removed afterwards (--home keeps
the home folder for another run, written once for each scale).
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scan_stall  # noqa: E402
from bridge_heavy_requests import Served, show  # noqa: E402
from scan_stall import KeepAlive, percentile, served_home, start_scan, wait_for_end  # noqa: E402

PEAK_LIMIT_MIB = 256  # during the scan, whatever the reads do
AFTER_LIMIT_MIB = 64  # within AFTER_S of the scan's end
AFTER_S = 30.0
READ_P99_LIMIT_S = 0.2
END_LIMIT_S = 2.0
LOOK_EVERY_S = 0.02
SEARCH_BODY = b'{"query":{"text":"render buffer","offset":0,"limit":40}}'
LIST_BODY = b'{"query":{"offset":0,"limit":30}}'
DATA_FOLDER = os.path.join(".local", "share", "com.quendrel.desktop")
MIB = 1 << 20


class Reader(threading.Thread):
    """One client: a search and a list, back to back, until told to stop; the waits of each since `reset`."""

    def __init__(self, served):
        super().__init__(daemon=True)
        self.client = KeepAlive(served)
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.searches, self.lists, self.failed = [], [], 0

    def run(self):
        while not self.done.is_set():
            for command, body, waits in (("search_sessions", SEARCH_BODY, "searches"),
                                         ("list_sessions", LIST_BODY, "lists")):
                start = time.monotonic()
                try:
                    status, _ = self.client.call(command, body)
                except OSError:
                    status = 0
                took = time.monotonic() - start
                with self.lock:
                    if status == 200:
                        getattr(self, waits).append(took)
                    else:
                        self.failed += 1
                if status != 200 and self.done.wait(0.05):
                    return

    def taken(self):
        with self.lock:
            return list(self.searches), list(self.lists), self.failed

    def stop(self):
        self.done.set()
        self.join(scan_stall.PATIENCE_S)
        self.client.close()


class JournalWatch(threading.Thread):
    """Looks at the index's WAL every 20 ms: its largest size, the database's size then, and how often
    it started over (its first salt in the wal-index header, in the shared-memory file, changed)."""

    def __init__(self, folder):
        super().__init__(daemon=True)
        self.index = os.path.join(folder, "index.sqlite3")
        self.wal = self.index + "-wal"
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.peak = 0
        self.database_at_peak = 0
        self.restarts = 0
        self.last_salt = None

    def look(self):
        """(journal bytes, database bytes, the log's first salt or None)."""
        sizes = []
        for path in (self.wal, self.index):
            try:
                sizes.append(os.stat(path).st_size)
            except OSError:
                sizes.append(0)
        try:
            with open(self.index + "-shm", "rb") as shm:
                header = shm.read(40)
        except OSError:
            header = b""
        salt = header[32:36] if len(header) == 40 else None
        return sizes[0], sizes[1], salt

    def run(self):
        while not self.done.is_set():
            size, database, salt = self.look()
            with self.lock:
                if size > self.peak:
                    self.peak, self.database_at_peak = size, database
                if salt is not None:
                    if self.last_salt is not None and salt != self.last_salt:
                        self.restarts += 1
                    self.last_salt = salt
            self.done.wait(LOOK_EVERY_S)

    def figures(self):
        with self.lock:
            return self.peak, self.database_at_peak, self.restarts

    def stop(self):
        self.done.set()
        self.join(scan_stall.PATIENCE_S)


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(("-wal", "-shm", "-journal")))


def p99_note(searches, lists, failed):
    return f"{len(lists)} lists, {len(searches)} searches, {failed} failed"


def journal_case(exe, home, count):
    print(f"first scan with {count} readers searching and listing back to back", flush=True)
    served = Served(exe)
    readers = []
    watch = None
    try:
        served_home(served, home)
        folder = os.path.join(served.home, DATA_FOLDER)
        start = time.monotonic()
        run_id = start_scan(served)
        watch = JournalWatch(folder)
        watch.start()
        readers = [Reader(served) for _ in range(count)]
        for reader in readers:
            reader.start()
        run = wait_for_end(served, run_id)
        took = time.monotonic() - start
        at_end, database_at_end, _ = watch.look()
        peak, database_at_peak, restarts = watch.figures()
        during = [reader.taken() for reader in readers]
        for reader in readers:
            reader.reset()
        time.sleep(AFTER_S)
        after, database_after, _ = watch.look()
        idle = [reader.taken() for reader in readers]

        show("scan ended after", took, "s", note=f"{run['status']}, {run['progress'].get('total_units')} sessions")
        show("journal: peak during the scan", peak / MIB, "MiB", PEAK_LIMIT_MIB,
             f"database then {database_at_peak / MIB:.1f} MiB; {restarts} restarts seen")
        show("journal: at the scan's end", at_end / MIB, "MiB", note=f"database {database_at_end / MIB:.1f} MiB")
        show(f"journal: {AFTER_S:.0f} s after the scan's end", after / MIB, "MiB", AFTER_LIMIT_MIB,
             f"database {database_after / MIB:.1f} MiB")
        if readers:
            searches = [w for s, _, _ in during for w in s]
            lists = [w for _, l, _ in during for w in l]
            failed = sum(f for _, _, f in during)
            idle_searches = [w for s, _, _ in idle for w in s]
            idle_lists = [w for _, l, _ in idle for w in l]
            show("readers during the scan: list_sessions 99th percentile", percentile(lists, 0.99), "s",
                 READ_P99_LIMIT_S, f"after the scan {percentile(idle_lists, 0.99):.3f} s; "
                 f"{p99_note(searches, lists, failed)}")
            show("readers during the scan: search_sessions 99th percentile", percentile(searches, 0.99), "s",
                 note=f"after the scan {percentile(idle_searches, 0.99):.3f} s; median "
                 f"{percentile(searches, 0.5):.3f} s")
        ended = served.end_seconds()
        left = leftovers(folder)
        show("SIGTERM, the reads going on: ended after", ended, "s", END_LIMIT_S,
             f"status {served.process.returncode}")
        show("files left beside the databases", len(left), "", 1, " ".join(left) or "none")
    finally:
        for reader in readers:
            reader.stop()
        if watch:
            watch.stop()
        served.close()


def load_average():
    return " ".join("%.2f" % x for x in os.getloadavg())


def prepare_home(home, scale):
    """Writes the large home at `scale` into `home`, unless it holds that one already."""
    start = time.monotonic()
    marker = os.path.join(home, "written")
    wanted = f"large {scale}\n"
    if not os.path.exists(marker) or open(marker).read() != wanted:
        for folder in (".claude", ".codex"):
            shutil.rmtree(os.path.join(home, folder), ignore_errors=True)
        scan_stall.write_large_home(home)
        with open(marker, "w") as out:
            out.write(wanted)
    print(f"home folder: {scan_stall.LARGE_FILES} conversations, {scan_stall.LARGE_TOTAL_BYTES / MIB:.0f} MiB, "
          f"the largest {scan_stall.LARGE_LARGEST_BYTES / MIB:.0f} MiB, ready in {time.monotonic() - start:.1f} s",
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("executable")
    parser.add_argument("--readers", default="0,2,12", help="numbers of readers, one first scan each")
    parser.add_argument("--scale", type=float, default=1.0, help="share of the large home to write")
    parser.add_argument("--home", help="a folder for the transcripts, kept afterwards and used again")
    args = parser.parse_args()
    exe = os.path.abspath(args.executable)
    scan_stall.LARGE_FILES = max(10, int(scan_stall.LARGE_FILES * args.scale))
    scan_stall.LARGE_TOTAL_BYTES = int(scan_stall.LARGE_TOTAL_BYTES * args.scale)
    scan_stall.LARGE_LARGEST_BYTES = int(scan_stall.LARGE_LARGEST_BYTES * args.scale)
    print(exe, flush=True)
    print(f"load average before: {load_average()}", flush=True)
    home = os.path.abspath(args.home) if args.home else tempfile.mkdtemp(prefix="quendrel-journal-home-")
    try:
        prepare_home(home, args.scale)
        for count in (int(n) for n in args.readers.split(",")):
            journal_case(exe, home, count)
    finally:
        if not args.home:
            shutil.rmtree(home, ignore_errors=True)
    print(f"load average after: {load_average()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
