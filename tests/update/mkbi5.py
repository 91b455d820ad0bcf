#!/usr/bin/env python3
"""Makes firmware containers for the updater's tests: good ones and deliberately broken ones.

Written from the container's byte layout alone (little-endian header of 2488 bytes with 16 part
entries of 148 bytes, an optional extension, part data checked in whole 2048-byte blocks); the
CRCs come from binascii.crc_hqx, so nothing is shared with the reader under test.

  mkbi5.py OUT --part ID,IDSTRING,SOURCE[,desc=N][,length=N] ... [options]

SOURCE is size=N (a fixed byte pattern), file=PATH, or text=TEXT. Printed on stdout, one line per
part: "part ID entry=ENTRY_OFFSET data=DATA_OFFSET size=SIZE crc=CRC".
"""
import argparse
import binascii
import struct
import sys

VENDOR = b"Zelvo Firmware file. Morva GmbH Vosk."
HEADER_SIZE = 2488
ENTRY_SIZE = 148
BASE_ENTRIES = 16
BLOCK = 2048


def crc_ccitt_false(data):
    return binascii.crc_hqx(data, 0xFFFF)


def crc_xmodem_blocks(padded):
    crc = 0
    for i in range(0, len(padded), BLOCK):
        crc = binascii.crc_hqx(padded[i:i + BLOCK], crc)
    return crc


def pattern(n, seed):
    return bytes(((i * 31 + seed * 7 + (i >> 8)) & 0xFF) for i in range(n))


def parse_part(spec):
    fields = spec.split(",")
    if len(fields) < 3:
        raise SystemExit("part needs ID,IDSTRING,SOURCE: %r" % spec)
    pid = int(fields[0], 0)
    idstr = fields[1].encode()
    src = fields[2]
    if src.startswith("size="):
        data = pattern(int(src[5:], 0), pid)
    elif src.startswith("file="):
        with open(src[5:], "rb") as f:
            data = f.read()
    elif src.startswith("text="):
        data = src[5:].encode()
    else:
        raise SystemExit("unknown source %r" % src)
    extra = dict(kv.split("=", 1) for kv in fields[3:])
    return {
        "id": pid,
        "idstr": idstr,
        "data": data,
        "desc": int(extra.get("desc", "0"), 0),
        "length": int(extra["length"], 0) if "length" in extra else None,
        "sig": int(extra.get("sig", "0"), 0),
    }


def entry_bytes(p, offset, crc_field):
    idstr = p["idstr"][:112].ljust(112, b"\0")
    length = p["length"] if p["length"] is not None else len(p["data"])
    return struct.pack("<BBB112sI12sIH3sII", p["id"], p["sig"] & 0xFF, (p["sig"] >> 8) & 0xFF, idstr, length,
                       b"\0" * 12, crc_field, p["desc"], b"\0" * 3, offset, len(p["data"]))


def main():
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="examples:\n"
               "  mkbi5.py c.bi5 --part 5,-v:1.2.3-d:K710M-0:,size=900 --part 11,-v:1.4-0:,size=700 --ext --total 18\n"
               "  mkbi5.py bad.bi5 --part 11,-v:1.4-0:,size=700 --flip 11:100")
    ap.add_argument("out")
    ap.add_argument("--part", action="append", default=[], help="ID,IDSTRING,SOURCE[,desc=N][,length=N] (repeated)")
    ap.add_argument("--ext", action="store_true", help="set option bit 0 even with 16 parts or fewer")
    ap.add_argument("--total", type=lambda s: int(s, 0), help="byte 81 (entries with the extension)")
    ap.add_argument("--count", type=lambda s: int(s, 0), help="parts count at 116")
    ap.add_argument("--comment")
    ap.add_argument("--comment-len", type=int, help="a comment of this many pattern characters")
    ap.add_argument("--vendor", help="vendor field as text (64 bytes, NUL padded unless longer)")
    ap.add_argument("--vendor-tail", help="hex bytes written after the vendor text's NUL")
    ap.add_argument("--header-length", type=lambda s: int(s, 0), default=2422)
    ap.add_argument("--format", type=lambda s: int(s, 0), default=5)
    ap.add_argument("--device-type", type=lambda s: int(s, 0), default=0x710)
    ap.add_argument("--crc-garbage", action="store_true",
                    help="fill header bytes 70-71 and the upper half of every part CRC field")
    ap.add_argument("--bad-header-crc", action="store_true")
    ap.add_argument("--bad-ext-crc", action="store_true")
    ap.add_argument("--flip", action="append", default=[], help="ID:OFFSET, XOR 0xFF into part data (+padding)")
    ap.add_argument("--truncate", type=int, help="cut the file to this many bytes")
    ap.add_argument("--no-pad-last", action="store_true", help="the file ends where the last part's data ends")
    a = ap.parse_args()

    parts = [parse_part(s) for s in a.part]
    n = len(parts)
    ext = a.ext or n > BASE_ENTRIES
    total = a.total if a.total is not None else max(n, BASE_ENTRIES)
    ext_entries = max(total - BASE_ENTRIES, 0) if ext else 0
    pos = HEADER_SIZE + (ext_entries * ENTRY_SIZE + 4 if ext else 0)

    comment = None
    if a.comment is not None:
        comment = a.comment.encode()
    elif a.comment_len is not None:
        comment = bytes(0x41 + (i % 26) for i in range(a.comment_len))
    comment_off = pos if comment else 0
    if comment:
        pos += len(comment)

    # Part data, each starting on a block boundary and padded to whole blocks.
    pos = (pos + BLOCK - 1) // BLOCK * BLOCK
    layout = []
    body = bytearray()
    body_start = pos
    for k, p in enumerate(parts):
        data = p["data"]
        padded_len = (len(data) + BLOCK - 1) // BLOCK * BLOCK
        padding = pattern(padded_len - len(data), 200 + p["id"])
        padded = data + padding
        off = body_start + len(body)
        p["offset"] = off
        p["crc"] = crc_xmodem_blocks(padded) if data else 0
        last = k == n - 1
        body += data if (last and a.no_pad_last) else padded
        layout.append(p)

    def crc_field(p):
        return p["crc"] | (0xBEEF0000 if a.crc_garbage else 0)

    entries = [entry_bytes(p, p["offset"], crc_field(p)) for p in parts]
    base = entries[:BASE_ENTRIES] + [b"\0" * ENTRY_SIZE] * (BASE_ENTRIES - min(n, BASE_ENTRIES))
    extension = b"".join(entries[BASE_ENTRIES:BASE_ENTRIES + ext_entries])
    extension = extension.ljust(ext_entries * ENTRY_SIZE, b"\0")

    vendor = (a.vendor.encode() if a.vendor is not None else VENDOR)
    vendor = vendor[:64] if len(vendor) >= 64 else vendor + b"\0"
    if a.vendor_tail:
        vendor += bytes.fromhex(a.vendor_tail)
    vendor = vendor[:64].ljust(64, b"\0")

    count = a.count if a.count is not None else min(n, BASE_ENTRIES)
    options = 1 if ext else 0
    comment_len = len(comment) if comment else 0
    fields_72 = struct.pack("<II", a.format, a.device_type) + bytes([options, (total if ext else 0) & 0xFF, 0, 0]) + \
        struct.pack("<I8s5H2sIII", 0x0102, b"de\0\0\0\0\0\0", 2025, 8, 4, 10, 17, b"\0\0", comment_off,
                    comment_len, count) + b"".join(base)
    assert 72 + len(fields_72) == HEADER_SIZE, len(fields_72)
    hcrc = crc_ccitt_false(fields_72)
    if a.bad_header_crc:
        hcrc ^= 0x0001
    garbage = b"\xAA\x55" if a.crc_garbage else b"\0\0"
    header = vendor + struct.pack("<HH", a.header_length, 0) + struct.pack("<H", hcrc) + garbage + fields_72
    assert len(header) == HEADER_SIZE

    out = bytearray(header)
    if ext:
        ecrc = crc_ccitt_false(extension)
        if a.bad_ext_crc:
            ecrc ^= 0x0100
        out += extension + struct.pack("<I", ecrc)
    if comment:
        out += comment
    out = out.ljust(body_start, b"\0")
    out += body

    for f in a.flip:
        pid, rel = (int(x, 0) for x in f.split(":"))
        p = next(p for p in parts if p["id"] == pid)
        out[p["offset"] + rel] ^= 0xFF
    if a.truncate is not None:
        out = out[:a.truncate]

    with open(a.out, "wb") as f:
        f.write(out)
    for k, p in enumerate(parts):
        entry_off = 120 + k * ENTRY_SIZE if k < BASE_ENTRIES else HEADER_SIZE + (k - BASE_ENTRIES) * ENTRY_SIZE
        print("part %d entry=%d data=%d size=%d crc=0x%04X" % (p["id"], entry_off, p["offset"], len(p["data"]), p["crc"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
