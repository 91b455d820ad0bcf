#!/usr/bin/env python3
"""The zmp file of a report's MP data, written from the file layout alone, for the tests to compare
mp_ctrl's files with.

    zmp_writer.py MP_DATA OUT [HEADER_TEXT...]

MP_DATA: the menu's MP data (version byte, records from byte 4). Up to four report-header texts.
"""
import struct
import sys


def records(data):
    version = data[0]
    at = 4
    while at + 4 <= len(data):
        length, rid = struct.unpack_from('<HH', data, at)
        if length == 0:
            break
        if at + length > len(data):
            raise ValueError('record past the end')
        yield rid, data[at:at + length]
        at += length


def zmp(data, headers):
    rubrics = [struct.pack('<HH', 262, 0x0109) + bytes(258)]
    texts = bytearray(262)
    struct.pack_into('<HH', texts, 0, 262, 0x010A)
    for offset, text in zip((6, 70, 134, 198), headers):
        raw = text.encode('latin-1')[:30]
        texts[offset:offset + len(raw)] = raw
    rubrics.append(bytes(texts))
    rubrics.append(struct.pack('<HH', 5126, 0x0108) + bytes(5122))
    rubrics += [record for rid, record in records(data) if rid != 15]
    body = b''.join(rubrics)
    signature = b'Morva GmbH Vosk.- Meas. Protocol V%d' % (6 if data[0] >= 6 else 5)
    assert len(signature) == 35
    head = struct.pack('<H', 42) + bytes([0, 0, 3, 0]) + signature + b'\0'
    block = struct.pack('<IBIIIH', 15 + len(body), 0, 0, 0, 13, len(rubrics))
    return head + block + body


def main():
    data = open(sys.argv[1], 'rb').read()
    out = zmp(data, sys.argv[3:7])
    open(sys.argv[2], 'wb').write(out)


if __name__ == '__main__':
    main()
