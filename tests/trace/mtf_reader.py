#!/usr/bin/env python3
"""mtf_reader.py FILE: reads a protocol trace file (MTF) of the E1 and ISDN lines.

Written from the MTF file tables, independently of the C++ records. Prints one line per fact:
  header LENGTH FORMAT "TITLE" KIND ZERO RECORDS W70 (zeros=OK|BAD for bytes 36..57)
  line LENGTH IDS "DEVICE" "LINE" LAST
  record NUMBER IDS YYYY-MM-DD HH:MM:SS.mmm KIND LENGTH DATAHEX
  rest N   (bytes after the last whole record)
"""
import struct
import sys


def main(path):
    b = open(path, "rb").read()
    length, fmt = struct.unpack_from(">HI", b, 0)
    title = b[6:36].decode("latin-1")
    kind, zero, records, w70 = struct.unpack_from(">IIIH", b, 58)
    zeros = "OK" if b[36:58] == bytes(22) else "BAD"
    print(f'header {length} {fmt} "{title}" {kind} {zero} {records} {w70} zeros={zeros}')
    at = length
    llen, = struct.unpack_from(">H", b, at)
    ids = b[at + 2:at + 6].hex()
    dev = b[at + 6:at + 34].rstrip(b"\0").decode("latin-1")
    line = b[at + 34:at + 62].rstrip(b"\0").decode("latin-1")
    print(f'line {llen} {ids} "{dev}" "{line}" {b[at + 62]}')
    at += llen
    while at + 20 <= len(b):
        rids = b[at:at + 4].hex()
        number, date, tword = struct.unpack_from(">III", b, at + 4)
        rkind, r17, rlen = struct.unpack_from(">BBH", b, at + 16)
        if at + 20 + rlen > len(b):
            break
        year, month, day = date >> 20, (date >> 16) & 15, (date >> 11) & 31
        hour, minute = (date >> 6) & 31, date & 63
        sec, ms, low = tword >> 26, (tword >> 16) & 1023, tword & 0xFFFF
        data = b[at + 20:at + 20 + rlen].hex()
        print(f"record {number} {rids} {year:04d}-{month:02d}-{day:02d} {hour:02d}:{minute:02d}:{sec:02d}.{ms:03d} "
              f"{rkind} {rlen} {data}" + ("" if r17 == 0 and low == 0 else " padding=BAD"))
        at += 20 + rlen
    print(f"rest {len(b) - at}")


main(sys.argv[1])
