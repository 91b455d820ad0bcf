#!/usr/bin/env python3
"""Writes isdn.mtf: the protocol trace file that trace_ctrl must write for the E1 records of
isdn.fixture, built here from the MTF file tables alone (header, line block, record head, first
record), independently of the C++ records. Run from this folder: python3 make_mtf_golden.py

The trace starts on 2026-03-04 at 05:06:59.990 UTC; the device record and access profile are the
ones test_trace_mtf.cpp sets.
"""
import struct

START = (2026, 3, 4, 5, 6, 59, 990)
START_STAMP = 4096
# (stamp, kind, frame) of the data records, with the times they must carry.
RECORDS = [
    (4101, 0x01, bytes.fromhex("020103")),    # 5 ticks: 990 ms + 50 ms -> next minute, 40 ms
    (4201, 0x02, bytes.fromhex("aabbccdd")),  # 100 ticks: one second, same ms
    (4251, 0x81, b""),                        # 50 ticks: 540 ms
    (4301, 0x02, bytes.fromhex("ff")),        # 50 ticks: 1040 ms -> next second, 40 ms
]
TIMES = [(5, 7, 0, 40), (5, 7, 1, 40), (5, 7, 1, 540), (5, 7, 2, 40)]


def date_word(y, mo, d, h, mi):
    return y << 20 | mo << 16 | d << 11 | h << 6 | mi


def time_word(s, ms):
    return s << 26 | ms << 16


def head(number, y, mo, d, h, mi, s, ms, kind, length):
    return bytes([0, 1, 0, 1]) + struct.pack(">III", number, date_word(y, mo, d, h, mi), time_word(s, ms)) + \
        struct.pack(">BBH", kind, 0, length)


def main():
    header = struct.pack(">HI", 72, 10) + b"-MORVA ISDN: Zelvo Tracedaten-" + bytes(22) + \
        struct.pack(">IIIH", 135, 0, 1, 1)
    assert len(header) == 72
    line = struct.pack(">H", 63) + bytes([0, 1, 0, 1]) + b"ZELVO".ljust(28, b"\0") + \
        b"Line 1".ljust(28, b"\0") + bytes([3])
    assert len(line) == 63
    device = struct.pack(">H", 3) + bytes.fromhex("0001e240") + bytes([0x11, 0x22]) + \
        struct.pack(">HH", 700, 12) + struct.pack(">HHH", 3, 5, 12) + struct.pack(">H", 7) + b"20260301" + \
        bytes([8]) + struct.pack(">HH", 57, 1029) + b"ZELVO V 3.05.12".ljust(43, b"\0")
    assert len(device) == 76
    y, mo, d, h, mi, s, ms = START
    out = header + line + head(0, y, mo, d, h, mi, s, ms, 242, 76) + device
    for number, ((stamp, kind, frame), (h, mi, s, ms)) in enumerate(zip(RECORDS, TIMES), start=1):
        out += head(number, y, mo, d, h, mi, s, ms, kind, len(frame)) + frame
    with open("isdn.mtf", "wb") as f:
        f.write(out)
    with open("isdn.fixture", "w") as f:
        # E1 indication bodies: type 2, value 19 (start) or 18 (record), then the record.
        f.write("0213" + struct.pack(">I", START_STAMP).hex() + "\n")
        for stamp, kind, frame in RECORDS:
            f.write("0212" + struct.pack(">IBH", stamp, kind, len(frame)).hex() + frame.hex() + "\n")


main()
