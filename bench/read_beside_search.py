#!/usr/bin/env python3
"""How long the library's quick reads wait while searches run, against a
real `quendrel --serve` over a scanned library.

    bench/read_beside_search.py build/default/quendrel [--files 20000,100000] [--crowd 250]

For each library size (transcripts of scan_stall.py's small home) the
executable is started on a fresh data folder and scans the home; then:

  alone      list_sessions (the library's first page) asked 40 times, one
             every 100 ms, with nothing else running: its 99th percentile
             and worst
  searching  40 searches for "probe session number 37" (a word of two
             characters: every message is looked at), one after the other,
             and a list_sessions sent 20 ms into each: the search's own time
             and the list's 99th percentile and worst, each beside its limit,
             half the median search (a read that waited for a search would
             wait about as long as the search), and the list's time alone

Then, on the largest library, a crowd of keep-alive clients (--crowd, 250 by
default) asks what the page asks (scan_stall.py's crowd: get_core_task,
list_sessions, count_favorite_sessions, set_session_favorite, each at its
pace) for 20 s without searches, and then as long with every 25th client
searching once a second after each answer: requests answered per second,
the 99th percentile of every wait and of the page's reads alone, and each
command's, beside the crowd without searches; the reads' 99th percentile is
held against half the median search of the same crowd.

Every figure is printed with the load average at that moment; the machine's
other work shows in both sides of each comparison.
"""

import argparse
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_heavy_requests import Served, show  # noqa: E402
from scan_stall import (CROWD_COMMANDS, CROWD_SEARCH_BODY as SEARCH_BODY, KeepAlive, crowd_worker,  # noqa: E402
                        percentile, served_home, start_scan, wait_for_end, write_home)

LIST_BODY = b'{"query":{"offset":0,"limit":30}}'
SAMPLES = 40
SENT_INTO_SEARCH_S = 0.02
CROWD_SECONDS = 20.0
# Every 25th client of the crowd searches, once a second after each answer.
SEARCHING_CROWD = CROWD_COMMANDS * 6 + (("search_sessions", 1.0),)


def load():
    return "load %.1f" % os.getloadavg()[0]


def timed(client, command, body):
    start = time.monotonic()
    status, answer = client.call(command, body)
    if status != 200:
        raise RuntimeError(f"{command}: {status} {answer[:200]!r}")
    return time.monotonic() - start


def reads_alone(served):
    client = KeepAlive(served)
    try:
        waits = []
        for _ in range(SAMPLES):
            waits.append(timed(client, "list_sessions", LIST_BODY))
            time.sleep(0.1)
        return waits
    finally:
        client.close()


def reads_beside_searches(served):
    """(the searches' times, the lists' waits): a list sent 20 ms into each search."""
    searcher, reader = KeepAlive(served), KeepAlive(served)
    try:
        searches, lists = [], []
        for _ in range(SAMPLES):
            took = []
            search = threading.Thread(target=lambda: took.append(timed(searcher, "search_sessions", SEARCH_BODY)))
            search.start()
            time.sleep(SENT_INTO_SEARCH_S)
            lists.append(timed(reader, "list_sessions", LIST_BODY))
            search.join()
            searches.extend(took)
        return searches, lists
    finally:
        searcher.close()
        reader.close()


def scanned(exe, home):
    served = Served(exe)
    served_home(served, home)
    run = wait_for_end(served, start_scan(served))
    return served, run


def library_case(exe, home, files):
    print(f"{files} conversations", flush=True)
    served, run = scanned(exe, home)
    try:
        show("sessions in the library", run["progress"].get("total_units"), "", note=run["status"])
        alone = reads_alone(served)
        alone_p99, alone_worst = percentile(alone, 0.99), max(alone)
        show("list_sessions alone: 99th percentile", alone_p99, "s", note=load())
        show("list_sessions alone: worst", alone_worst, "s", note=load())
        searches, lists = reads_beside_searches(served)
        median = sorted(searches)[len(searches) // 2]
        show("search_sessions: median", median, "s", note=f"worst {max(searches):.3f} s; {load()}")
        limit = round(median / 2, 3)
        show("list_sessions beside a search: 99th pct", percentile(lists, 0.99), "s", limit,
             f"a read does not wait for a search: half a search's median; alone {alone_p99:.3f} s; {load()}")
        show("list_sessions beside a search: worst", max(lists), "s", limit,
             f"a read does not wait for a search: half a search's median; alone {alone_worst:.3f} s; {load()}")
        return served
    except BaseException:
        served.close()
        raise


PAGE_READS = ("get_core_task", "list_sessions", "count_favorite_sessions")


def crowd_phase(served, size, commands):
    """(requests answered per second, failures, the waits of each command) of one crowd."""
    import multiprocessing
    context = multiprocessing.get_context("fork")
    ends = [context.Value("d", 1e18)]
    results = context.Queue()
    workers = min(8, size)
    processes = []
    for w in range(workers):
        process = context.Process(target=crowd_worker,
                                  args=(served.port, served.token, "boundary-0-0-0", list(range(w, size, workers)),
                                        ends, results, commands))
        process.start()
        processes.append(process)
    time.sleep(CROWD_SECONDS)
    ends[0].value = time.monotonic()
    gathered = [results.get(timeout=120) for _ in processes]
    for process in processes:
        process.join(120)
    failed, by_command = 0, {}
    for out in gathered:
        for command, (waits, command_failed) in out[0].items():
            failed += command_failed
            by_command.setdefault(command, []).extend(waits)
    answered = sum(len(waits) for waits in by_command.values())
    return answered / CROWD_SECONDS, failed, by_command


def waits_of(by_command, commands=None):
    return [w for command, waits in by_command.items() if commands is None or command in commands for w in waits]


def crowd_case(served, size):
    print(f"{size} keep-alive clients, {CROWD_SECONDS:.0f} s without searches, then as long with every 25th "
          f"searching", flush=True)
    quiet_rate, quiet_failed, quiet = crowd_phase(served, size, CROWD_COMMANDS)
    quiet_note = load()
    rate, failed, searching = crowd_phase(served, size, SEARCHING_CROWD)
    note = load()
    quiet_p99, quiet_reads_p99 = percentile(waits_of(quiet), 0.99), percentile(waits_of(quiet, PAGE_READS), 0.99)
    show("without searches: requests per second", quiet_rate, "/s", note=f"{quiet_failed} failed; {quiet_note}")
    show("without searches: 99th percentile", quiet_p99, "s", note=quiet_note)
    show("without searches: the reads' 99th percentile", quiet_reads_p99, "s", note=quiet_note)
    show("with searches: requests per second", rate, "/s", note=f"at least {quiet_rate * 0.7:.0f} /s, "
         f"{rate / max(quiet_rate, 1e-9):.0%} of the crowd without searches; {failed} failed; {note}")
    show("with searches: 99th percentile", percentile(waits_of(searching), 0.99), "s", note=note)
    # A read that waited for a search would wait about as long as one; four
    # searches at once also take half the machine's cores from the reads.
    searches = sorted(searching.get("search_sessions", [0.0]))
    show("with searches: the reads' 99th percentile", percentile(waits_of(searching, PAGE_READS), 0.99), "s",
         round(searches[len(searches) // 2] / 2, 3),
         f"a read does not wait for a search: half a search's median; {quiet_reads_p99 * 1.5 + 0.005:.3f} s "
         f"would be the reads' own without searches, with room; {note}")
    for command, waits in searching.items():
        before = quiet.get(command)
        show(f"  {command}: 99th percentile", percentile(waits, 0.99), "s",
             note=f"worst {max(waits, default=0.0):.3f} s; {len(waits)} answered"
             + (f"; without searches {percentile(before, 0.99):.3f} s, {len(before)} answered" if before else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("executable")
    parser.add_argument("--files", default="20000,100000", help="library sizes, comma-separated")
    parser.add_argument("--bytes", type=int, default=1900, help="size of each transcript")
    parser.add_argument("--crowd", type=int, default=250, help="clients of the crowd (0: none)")
    args = parser.parse_args()
    exe = os.path.abspath(args.executable)
    print(exe, flush=True)
    print(f"load average before: {' '.join('%.2f' % x for x in os.getloadavg())}", flush=True)
    sizes = [int(n) for n in args.files.split(",")]
    for i, files in enumerate(sizes):
        home = tempfile.mkdtemp(prefix="quendrel-search-home-")
        try:
            write_home(home, files, args.bytes)
            served = library_case(exe, home, files)
            try:
                if args.crowd and i == len(sizes) - 1:
                    crowd_case(served, args.crowd)
            finally:
                served.close()
        finally:
            shutil.rmtree(home, ignore_errors=True)
    print(f"load average after: {' '.join('%.2f' % x for x in os.getloadavg())}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
