#!/usr/bin/env python3
"""journal_census.py: watches the undo journals of the network changes (ROOT/var/run/netsys.undo)
of every sandbox root under a folder (its appcore-* entries) while tests run, and records for each
root the most notes it held at once: in all, ip notes per option set as the undo groups them (the
program as the note names it and its options: "ip", "ip -6", "/usr/appl/ip -6", ...; neighbour
entries also apart), firewall notes per program and table, and the other notes per kind. A copy of
the largest journal seen (in all, and with the most ip notes of one option set) is kept, and every
state each root's journal went through (states/ROOT.log), for a count of another kind afterwards.
It runs until it is stopped (SIGINT/SIGTERM) or --seconds have passed, and writes its summary
(summary.json, summary.txt) to --out then, and every few seconds on the way.

The journal is read as a whole file each time (each change of it replaces the file whole), so a
read is one state the journal had. Besides the reads every --interval, the folder of each root's
journal is watched with inotify, and the journal is read as soon as a new one is renamed into
place: a state that lasted less than the time between that event and the read can still be missed.
The summary counts the replacements that one read after events covered together ("coalesced": a
state between them may not have been seen) and the reads after an event that found no new text
("stale": mostly a timed read that had found it already).

--label-file FILE: the label of a root (the test that made it) is what FILE says when the root is
first seen, so that a driver running the tests one by one can name them.

The tests lay their roots out in /tmp, where other runs on the machine put theirs too: to count
only one run's, give it a /tmp of its own (as root) and watch that folder, e.g.
  mkdir -p /tmp/census-tmp
  python3 scripts/journal_census.py --dir /tmp/census-tmp --out /tmp/census-out &
  unshare -m --propagation private sh -c 'mount --bind /tmp/census-tmp /tmp &&
    exec ctest --test-dir build-scenarios -R Scenario'
  kill %1; cat /tmp/census-out/summary.txt
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import select
import signal
import struct
import sys
import time

SEP = "\x1f"
JOURNAL = "var/run/netsys.undo"


def classify(line):
    """The keys a journal line counts under (a list: one note may count in two tallies)."""
    w = line.split(SEP)
    if not w or not w[0]:
        return ["bad"]
    if w[0] == "=write":
        return ["other write"]
    if w[0] == "=mount":
        return ["other mount"]
    prog = os.path.basename(w[0])
    if prog == "ip":
        o = 1
        while o < len(w) and len(w[o]) > 1 and w[o].startswith("-"):
            o += 1
        # The program as the note names it ("ip", "/usr/appl/ip") and its options: the undo runs
        # one batch per such head.
        head = " ".join(w[:o])
        obj = w[o] if o < len(w) else "?"
        keys = ["ip set " + head, "ip object " + head + " " + obj]
        if obj.startswith("neigh"):
            keys.append("ip neigh-set " + head)
        else:
            keys.append("ip batch-set " + head)
        return keys
    if prog in ("iptables", "ip6tables", "ebtables"):
        table = "filter"
        for i, x in enumerate(w[1:], 1):
            if x in ("-t", "--table") and i + 1 < len(w):
                table = w[i + 1]
                break
        return ["firewall " + prog + " " + table, "firewall all"]
    return ["other " + prog]


class Inotify:
    """inotify through libc: the journal folders of the roots, each renamed-in or written file."""
    IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE, IN_NONBLOCK, IN_CLOEXEC = 0x8, 0x80, 0x100, 0o4000, 0o2000000

    def __init__(self):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        self.wd = {}  # watch -> root

    def watch(self, folder, root):
        wd = self.libc.inotify_add_watch(self.fd, folder.encode(), self.IN_CLOSE_WRITE | self.IN_MOVED_TO | self.IN_CREATE)
        if wd >= 0:
            self.wd[wd] = root
        return wd >= 0

    def roots_changed(self, timeout):
        """The roots whose journal was replaced, each with how many times, waiting at most timeout
        seconds for the first."""
        if self.fd < 0 or not select.select([self.fd], [], [], timeout)[0]:
            return {}
        out = {}
        try:
            buf = os.read(self.fd, 65536)
        except BlockingIOError:
            return out
        i = 0
        while i + 16 <= len(buf):
            wd, _mask, _cookie, length = struct.unpack_from("iIII", buf, i)
            name = buf[i + 16:i + 16 + length].rstrip(b"\0")
            if name == b"netsys.undo" and wd in self.wd:
                out[self.wd[wd]] = out.get(self.wd[wd], 0) + 1
            i += 16 + length
        return out


def tally(text):
    lines = [l for l in text.split("\n") if l]
    counts = {"total": len(lines)}
    for l in lines:
        for k in classify(l):
            counts[k] = counts.get(k, 0) + 1
    ip = sum(v for k, v in counts.items() if k.startswith("ip set "))
    counts["ip all"] = ip
    counts["other all"] = sum(v for k, v in counts.items() if k.startswith("other "))
    return counts


class Root:
    def __init__(self, path, label, t):
        self.path = path
        self.label = label
        self.first = t
        self.last = t
        self.samples = 0
        self.changes = 0
        self.max = {}  # key -> (count, time since first seen)
        self.at_total_max = {}  # the tally of the sample with the most notes
        self.last_text = None
        self.event_reads = 0
        self.stale_reads = 0
        self.coalesced = 0  # journal replacements read together with a later one: a state maybe not seen


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", default="/tmp", help="folder whose appcore-* entries are roots (default /tmp)")
    ap.add_argument("--out", required=True, help="folder for the summary and the copies")
    ap.add_argument("--interval", type=float, default=0.02, help="seconds between samples (default 0.02)")
    ap.add_argument("--label-file", help="file naming the current test (read when a root is first seen)")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: until stopped)")
    a = ap.parse_args()
    os.makedirs(os.path.join(a.out, "states"), exist_ok=True)
    roots = {}
    best = {"total": (0, None), "ip": (0, None, None)}
    other_journals = set()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    start = time.monotonic()
    next_write = start + 5
    next_walk = start
    gaps = []  # sampling rounds later than twice the interval (a busy machine)
    last_round = start

    def label():
        if not a.label_file:
            return ""
        try:
            with open(a.label_file) as f:
                return f.read().strip()
        except OSError:
            return ""

    def keep_copy(name, r, text, counts):
        with open(os.path.join(a.out, name), "w") as f:
            f.write(text)
        with open(os.path.join(a.out, name + ".info"), "w") as f:
            f.write("root %s\nlabel %s\nat %.2f s after the root was first seen\n%s\n" %
                    (r.path, r.label, time.monotonic() - r.first, json.dumps(counts, indent=1, sort_keys=True)))

    def write_summary():
        out = []
        for r in roots.values():
            out.append({"root": r.path, "label": r.label, "seen_s": round(r.last - r.first, 2), "samples": r.samples,
                        "changes": r.changes, "event_reads": r.event_reads, "stale_reads": r.stale_reads,
                        "coalesced": r.coalesced, "max": {k: v[0] for k, v in sorted(r.max.items())},
                        "at_total_max": r.at_total_max})
        summary = {"roots": out, "journals_elsewhere": sorted(other_journals),
                   "late_rounds": len(gaps), "worst_gap_s": round(max(gaps), 3) if gaps else 0,
                   "elapsed_s": round(time.monotonic() - start, 1)}
        tmp = os.path.join(a.out, "summary.json.tmp")
        with open(tmp, "w") as f:
            json.dump(summary, f, indent=1, sort_keys=True)
        os.replace(tmp, os.path.join(a.out, "summary.json"))
        with open(os.path.join(a.out, "summary.txt"), "w") as f:
            for r in out:
                m = r["max"]
                f.write("%-45s %-42s total %3d  ip %3d  firewall %3d  other %3d  (reads %d, changes %d, after an event"
                        " %d, stale %d, coalesced %d)\n" %
                        (r["root"], r["label"], m.get("total", 0), m.get("ip all", 0), m.get("firewall all", 0),
                         m.get("other all", 0), r["samples"], r["changes"], r["event_reads"], r["stale_reads"],
                         r["coalesced"]))
                for k, v in m.items():
                    if k not in ("total", "ip all", "firewall all", "other all"):
                        f.write("    max %-40s %d\n" % (k, v))
            f.write("late sampling rounds (> 2 intervals): %d, worst gap %.3f s\n" %
                    (summary["late_rounds"], summary["worst_gap_s"]))
            if other_journals:
                f.write("journals outside appcore-* roots: %s\n" % ", ".join(sorted(other_journals)))

    def read_root(e, now, after_event):
        p = os.path.join(e, JOURNAL)
        try:
            with open(p, errors="replace") as f:
                text = f.read()
        except OSError:
            return
        if e not in roots:
            roots[e] = Root(e, label(), now)
        r = roots[e]
        r.samples += 1
        r.last = now
        if after_event:
            r.event_reads += 1
        if text == r.last_text:
            if after_event:
                r.stale_reads += 1
            return
        r.changes += 1
        r.last_text = text
        with open(os.path.join(a.out, "states", os.path.basename(e) + ".log"), "a") as f:
            f.write("=== state %d at %.3f s label %s lines %d\n%s" %
                    (r.changes, now - r.first, r.label, text.count("\n"), text.replace(SEP, " ")))
        c = tally(text)
        for k, v in c.items():
            if v > r.max.get(k, (0, 0))[0]:
                r.max[k] = (v, round(now - r.first, 2))
        if c["total"] > r.at_total_max.get("total", 0):
            r.at_total_max = c
        if c["total"] > best["total"][0]:
            best["total"] = (c["total"], e)
            keep_copy("largest-total.journal", r, text, c)
        ip_sets = [(v, k) for k, v in c.items() if k.startswith("ip set ")]
        if ip_sets:
            v, k = max(ip_sets)
            if v > best["ip"][0]:
                best["ip"] = (v, k, e)
                keep_copy("largest-ip-set.journal", r, text, c)

    ino = Inotify()
    watched = set()
    while not stop:
        now = time.monotonic()
        if now - last_round > 2 * a.interval:
            gaps.append(now - last_round)
        last_round = now
        if a.seconds and now - start > a.seconds:
            break
        try:
            entries = [e.path for e in os.scandir(a.dir) if e.name.startswith("appcore-") and e.is_dir()]
        except OSError:
            entries = []
        if now >= next_walk:
            # Any other journal below the folder (a root somewhere else): named in the summary.
            next_walk = now + 2
            for dirpath, dirnames, filenames in os.walk(a.dir):
                if dirpath.count(os.sep) - a.dir.count(os.sep) > 5:
                    dirnames[:] = []
                if "netsys.undo" in filenames:
                    p = os.path.join(dirpath, "netsys.undo")
                    if not any(p == os.path.join(e, JOURNAL) for e in entries):
                        other_journals.add(p)
        for e in entries:
            if e not in watched:
                watched.add(e)
                ino.watch(os.path.join(e, "var/run"), e)
            read_root(e, time.monotonic(), False)
        if now >= next_write:
            write_summary()
            next_write = now + 5
        # Until the next sample: every journal renamed into place read at once.
        while not stop:
            left = a.interval - (time.monotonic() - now)
            if left <= 0:
                break
            for e, n in ino.roots_changed(left).items():
                read_root(e, time.monotonic(), True)
                if e in roots:
                    roots[e].coalesced += n - 1
    write_summary()
    return 0


if __name__ == "__main__":
    sys.exit(main())
