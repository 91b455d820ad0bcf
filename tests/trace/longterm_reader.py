#!/usr/bin/env python3
"""longterm_reader.py adsl|vdsl CYCLIC SYNC [SLOTS]: reads the binary files of a long-term trace.

Written from the record tables of the long-term trace files, independently of the C++ records.
Prints one line per fact, for the test to compare:
  cyclic SIZE / sync SIZE
  slot K YYYY-MM-DD HH:MM:SS bits=SIZE,ID snr=SIZE,ID sync=ID   (the used slots: up to SLOTS,
                                                                 default until the first empty one)
  blocks N rest R                                                (per-tone blocks behind the slots)
  syncrecord K ...                                               (the fixed fields of each record)
  syncrest R
"""
import struct
import sys

SLOTS = 86400
VARIANTS = {
    # record size, offsets of year / bits size / snr size / bits id / snr id / sync id,
    # per-tone block size, sync record size, whether the sync file starts with a record
    "vdsl": dict(record=148, year=6, bits_size=8, snr_size=10, bits_id=12, snr_id=14, sync_id=16,
                 block=64 + 4096, sync=12516, start_record=True),
    "adsl": dict(record=128, year=10, bits_size=12, snr_size=14, bits_id=16, snr_id=18, sync_id=20,
                 block=2 + 512, sync=1564, start_record=False),
}


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def read(kind, cyclic_path, sync_path, max_slots=None):
    v = VARIANTS[kind]
    with open(cyclic_path, "rb") as f:
        cyclic = f.read()
    with open(sync_path, "rb") as f:
        sync = f.read()
    lines = ["cyclic %d" % len(cyclic), "sync %d" % len(sync)]
    for k in range(SLOTS if max_slots is None else max_slots):
        r = cyclic[k * v["record"]:(k + 1) * v["record"]]
        if len(r) < v["record"] or (max_slots is None and not any(r)):
            break
        month, day, hour, minute, sec = r[0:5]
        size = lambda at: "%02x%02x" % (r[at], r[at + 1])
        lines.append("slot %d %04d-%02d-%02d %02d:%02d:%02d bits=%s,%d snr=%s,%d sync=%d" % (
            k, u16(r, v["year"]), month, day, hour, minute, sec, size(v["bits_size"]), u16(r, v["bits_id"]),
            size(v["snr_size"]), u16(r, v["snr_id"]), u16(r, v["sync_id"])))
    behind = len(cyclic) - SLOTS * v["record"]
    lines.append("blocks %d rest %d" % (behind // v["block"], behind % v["block"]) if behind >= 0 else "blocks none")
    for k, at in enumerate(range(0, len(sync) - v["sync"] + 1, v["sync"])):
        s = sync[at:at + v["sync"]]
        if kind == "vdsl":
            lines.append("syncrecord %d bandplan=%d profile=%d qln=%02x%02x hlog=%02x%02x" % (
                k, s[1], s[2], s[20], s[21], s[22], s[23]))
        else:
            lines.append("syncrecord %d mode=%d qln=%02x%02x hlog=%02x%02x" % (k, s[0], s[2], s[3], s[4], s[5]))
    lines.append("syncrest %d" % (len(sync) % v["sync"]))
    return lines


if __name__ == "__main__":
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else None
    print("\n".join(read(sys.argv[1], sys.argv[2], sys.argv[3], limit)))
