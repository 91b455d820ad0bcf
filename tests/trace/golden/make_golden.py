#!/usr/bin/env python3
"""Writes the xDSL indication fixtures that the line-data tests play to trace_ctrl, and the CSV data
files that trace_ctrl must write from them. The expected files are built here from the file
formats alone (titles, cell formats, not-available rules), independently of the C++ tables.

Fixture lines: "<indication body in hex>". Run from this folder: python3 make_golden.py
"""
import struct

NA32 = 0xFFFFFFFF


def body(ind_type, size, fields=()):
    b = bytearray(size)
    b[0] = ind_type
    for at, fmt, value in fields:
        struct.pack_into("<" + fmt, b, at, value)
    return b


def pieces(ind_type, record):
    """A per-tone record in pieces of at most 256 bytes, each naming the rest length."""
    out, k, rest = [], 0, len(record)
    while True:
        take = min(rest, 256)
        b = bytearray(6 + take)
        b[0] = ind_type
        b[3] = k
        struct.pack_into("<H", b, 4, rest)
        b[6:] = record[k * 256:k * 256 + take]
        out.append(b)
        if rest <= 256:
            return out
        rest -= 256
        k += 1


COPPER_TITLES = ("U= A/GND ;U= B/GND;U= A/B;U~ A/GND;U~ B/GND;U~ A/B;ISO-R A/GND;ISO-R B/GND;ISO-R A/B;"
                 "CAPA A/GND;CAPA B/GND;CAPA A/B;")
TAIL_TITLES = ("ZELVO type;ZELVO S/N;ZELVO SW version;ZELVO SW date;Wire Kit S/N;Wire Kit SW version;"
               "Wire Kit SW date;R A/GND;R B/GND;R A/B;")
COPPER_NA = "NA;" * 12
# Device version of an empty device configuration, box version before any record, no resistance.
TAIL_VALUES = ";0;0.0.0 [0-0];;" + "NA;NA;NA;" + "NA;" * 3


def tenths(v, unit):
    if v < -32763:
        return "NA;"
    return "%s%d.%d %s;" % ("-" if v < 0 else "", abs(v) // 10, abs(v) % 10, unit)


def na_or(v, text):
    return "NA;" if v >= 0xFFFFFFFB else text


def bits_cells(rec, n):
    return "".join("%d;%d;" % (v & 15, v >> 4) for v in rec[54:54 + n // 2])


def snr_cells(rec, n):
    return "".join("-;" if v == 255 else "%d.00;" % ((v >> 1) - 32) for v in rec[54:54 + n])


def qln_cells(rec, n):
    out = []
    for v in rec[54:54 + n]:
        if v == 255:
            out.append("-;")
        else:
            t = -230 - 5 * v
            out.append("-%d.%d;" % (-t // 10, -t % 10))
    return "".join(out)


def hlog_cells(rec, n):
    out = []
    for i in range(n):
        t = 60 - struct.unpack_from("<H", rec, 54 + 2 * i)[0]
        out.append("%s%d.%d;" % ("-" if t < 0 else "", abs(t) // 10, abs(t) % 10))
    return "".join(out)


def tone_records(size_scale):
    bits = bytearray(2102)
    snr = bytearray(4150)
    qln = bytearray(4150)
    hlog = bytearray(8246)
    for i in range(2102 - 54):
        bits[54 + i] = (i * 7) & 0xFF
    for i in range(4096):
        snr[54 + i] = (81, 255, 0, 200)[i % 4] if i < 8 else (i * 3) & 0xFF
        qln[54 + i] = (1, 0, 255, 60)[i % 4] if i < 8 else (i * 5) & 0xFF
        struct.pack_into("<H", hlog, 54 + 2 * i, (65, 0, 61, 600)[i % 4] if i < 8 else (i * 11) & 0x3FF)
    qln[53] = size_scale  # tone group size
    return bits, snr, qln, hlog


def adsl():
    bits, snr, qln, hlog = tone_records(1)
    n = 512
    msgs = [
        body(10, 20, [(6, "B", 13), (13, "H", 3)]),
        body(11, 150, [(14, "h", 61), (16, "h", 1), (18, "h", 35), (20, "I", 1200), (26, "I", 1100),
                       (30, "I", 0xFFFFFFFB), (82, "h", 123), (86, "h", -15), (88, "I", 18000),
                       (98, "I", 16000)]),
        body(13, 30, [(2, "I", 5), (6, "I", 6), (10, "I", 7), (14, "I", 8), (18, "I", 9), (22, "I", 10)]),
        body(25, 4), body(25, 4),
    ]
    # The bits record in pieces of 600, 344 and 88 bytes.
    msgs += pieces(16, bits[:600])
    msgs += pieces(20, snr[:54 + n]) + pieces(26, qln[:54 + n]) + pieces(21, hlog[:54 + 2 * n])
    full_bits = bits[:600] + bytes(2102 - 600)
    title = ("IP address;xDSL mode;showtime;Resync counter;ATM DOWN;ATM UP;Att. ATM DOWN;Att. ATM UP;"
             "ATTENU. DOWN;ATTENU. UP;SNR mar. DOWN;SNR mar. UP;FEC DOWN;FEC UP;HEC DOWN ;HEC UP;CRC DOWN;"
             "CRC UP;Reset counter DOWN;Reset counter UP;")
    assert len(title) == 222
    title += "".join(t * n for t in ("Bits/Tone;", "SNR/Tone;", "QLN/Tone;", "HLOG/Tone;"))
    assert len(title) == 19678
    row1 = COPPER_TITLES + title + TAIL_TITLES + "\n"
    row2 = (COPPER_NA + "NA;ADSL 2+ Annex A;NA;3;" + "16000 kbit/s;1100 kbit/s;18000 kbit/s;1200 kbit/s;"
            + tenths(-15, "db") + tenths(35, "db") + tenths(123, "db") + tenths(61, "db")
            + "7;10;6;9;5;8;" + "2;2;" + "".join("%d;" % i for i in range(n)) * 4 + TAIL_VALUES + "\n")
    row3 = (";" * 32 + bits_cells(full_bits, n) + snr_cells(snr, n) + qln_cells(qln, n) + hlog_cells(hlog, n)
            + "\n")
    return msgs, row1 + row2 + row3


def vdsl():
    bits, snr, qln, hlog = tone_records(8)
    n = 4096
    f34 = [(56, "I", 0xFFFFFFFB), (52, "I", 40000000), (134, "I", 100123000), (32, "I", 45000999),
           (110, "I", 120000000), (50, "h", 995), (128, "h", -32768), (64, "I", 1234), (142, "I", 5),
           (68, "I", 25), (146, "I", 0xFFFFFFFF), (36, "i", -385), (114, "i", 145), (40, "i", 0x80000000 - 2**32),
           (118, "i", 75)]
    for band in range(5):
        f34 += [(2 + 2 * band, "h", 10 + band), (80 + 2 * band, "h", -band), (12 + 2 * band, "h", 20 + band),
                (90 + 2 * band, "h", 30 + band), (22 + 2 * band, "h", 60 + band), (100 + 2 * band, "h", -70)]
    msgs = [body(39, 8, [(2, "B", 3), (3, "B", 6)]), body(1, 14, [(5, "I", 4)]), body(34, 150, f34),
            body(41, 26, [(2, "I", 11), (6, "I", 12), (10, "I", 13), (14, "I", 14), (18, "I", 15), (22, "I", 16)]),
            body(45, 4)]
    msgs += pieces(36, bits) + pieces(46, snr) + pieces(47, qln) + pieces(48, hlog)
    title = ("IP address;xDSL mode;DSL profile;showtime;Resync counter;Bitrate DOWN;Bitrate UP;Att. Bitrate DOWN;"
             "Att. Bitrate UP;Rel. Cap. DOWN;Rel. Cap. UP;Int. Delay DOWN;Int. Delay UP;INP DOWN;INP UP;")
    for kind in ("LATN DOWN", "LATN UP", "SATN DOWN", "SATN UP", "SNR mar. DOWN", "SNR mar. UP"):
        title += "".join("Band %d %s;" % (band, kind) for band in range(5))
    title += ("Act. Power Spec. Density DOWN;Act. Power Spec. Density UP;Act. Aggr. Trans. Power DOWN;"
              "Act. Aggr. Trans. Power UP;FEC DOWN;FEC UP;CRC DOWN;CRC UP;Reset counter DOWN;Reset counter UP;")
    title += "".join(t * n for t in ("Bits/Tone;", "SNR/Tone;", "QLN/Tone;", "HLOG/Tone;"))

    def db(v):
        return tenths(v, "db")

    status = ("100123 kbit/s;40000 kbit/s;120000 kbit/s;45000 kbit/s;" + "NA;" + tenths(995, "%")
              + "0.05 ms;12.34 ms;" + "NA;2.5;")
    for base_down, base_up, f_down, f_up in ((80, 2, lambda b: -b, lambda b: 10 + b),
                                             (90, 12, lambda b: 30 + b, lambda b: 20 + b),
                                             (100, 22, lambda b: -70, lambda b: 60 + b)):
        status += "".join(db(f_down(b)) for b in range(5)) + "".join(db(f_up(b)) for b in range(5))
    status += db(145) + db(-385) + "7.5 db;" + "NA;"
    errors = "11;14;12;15;0;0;"
    row1 = COPPER_TITLES + title + TAIL_TITLES + "\n"
    row2 = (COPPER_NA + "NA;VDSL2;DSL Profil 17a;NA;4;" + status + errors
            + "".join("%d;" % (i * 8) for i in range(n)) * 4 + TAIL_VALUES + "\n")
    row3 = ";" * 67 + bits_cells(bits, n) + snr_cells(snr, n) + qln_cells(qln, n) + hlog_cells(hlog, n) + "\n"
    return msgs, row1 + row2 + row3


def shdsl(central_first):
    # Line positions L1..L4 on wire pairs 2, 0, 9 (kept: pair 0), 3 (profile bytes 41, 43, 45, 47).
    msgs = [
        body(61, 15, [(2, "B", 2), (3, "B", 1), (4, "B", 0), (6, "H", 2048), (8, "B", 31), (9, "B", 1), (10, "B", 1),
                      (11, "I", 4)]),
        body(62, 9, [(2, "B", 2), (3, "B", 1), (5, "b", 12), (6, "b", 30), (7, "b", 3), (8, "b", -2)]),
        body(62, 9, [(2, "B", 2), (3, "B", 2), (5, "b", 9), (6, "b", 27), (7, "b", 4), (8, "b", 14)]),
        body(64, 11, [(2, "B", 2), (3, "B", 1), (5, "B", 1), (6, "B", 2), (7, "H", 300), (9, "B", 3), (10, "B", 4)]),
        body(64, 11, [(2, "B", 2), (3, "B", 2), (5, "B", 5), (6, "B", 6), (7, "H", 700), (9, "B", 7), (10, "B", 8)]),
        body(64, 11, [(2, "B", 0), (3, "B", 7), (5, "B", 99)]),  # unknown unit: logged, nothing kept
    ]
    titles = ("IP address;xDSL mode;Showtime;Resync counter;Wire pair;Bitrate;B Channel;Z Channel;"
              + ("SNR mar C;SNR mar R;SNR C;SNR R;Att. C;Att. R;Pwr C;Pwr R;CRC C;CRC R;LOSWS C;LOSWS R;ES C;ES R;"
                 "SES C;SES R;US C;US R;" if central_first else
                 "SNR mar R;SNR mar C;SNR R;SNR C;Att. R;Att. C;Pwr R;Pwr C;CRC R;CRC C;LOSWS R;LOSWS C;ES R;ES C;"
                 "SES R;SES C;US R;US C;"))
    c = {"snrm": "+12 db;", "snr": "+30 db;", "att": "+3 db;", "pwr": "-2 dBm;", "crc": "300;", "losws": "3;",
         "es": "1;", "ses": "2;", "us": "4;"}
    r = {"snrm": "+9 db;", "snr": "+27 db;", "att": "+4 db;", "pwr": "+14 dBm;", "crc": "700;", "losws": "7;",
         "es": "5;", "ses": "6;", "us": "8;"}
    first, second = (c, r) if central_first else (r, c)
    pair2 = ("4;3-6;2048 kbit/s;31;1;" + "".join(first[k] + second[k] for k in ("snrm", "snr", "att", "pwr"))
             + "".join(first[k] + second[k] for k in ("crc", "losws", "es", "ses", "us")))
    empty = "NA;%s;NA;NA;NA;" + "NA;" * 8 + "NA;" * 10
    pair_text = {0: "4-5", 2: "3-6", 3: "7-8"}
    rows = ";" + COPPER_TITLES + titles + TAIL_TITLES + "\n"
    for line, pair in enumerate((2, 0, 0, 3)):
        cells = pair2 if pair == 2 else empty % pair_text[pair]
        rows += "L%d;" % (line + 1) + COPPER_NA + "NA;NA;NA;" + cells + TAIL_VALUES + "\n"
    reset_rows = ";" + COPPER_TITLES + titles + TAIL_TITLES + "\n"
    for line, pair in enumerate((2, 0, 0, 3)):
        reset_rows += "L%d;" % (line + 1) + COPPER_NA + "NA;NA;NA;" + empty % pair_text[pair] + TAIL_VALUES + "\n"
    return msgs, rows, reset_rows


def write(name, msgs, csv):
    with open(name + ".fixture", "w") as f:
        for m in msgs:
            f.write(m.hex() + "\n")
    with open(name + ".csv", "w", encoding="latin-1", newline="") as f:
        f.write(csv)


if __name__ == "__main__":
    write("adsl", *adsl())
    write("vdsl", *vdsl())
    msgs, rows, reset_rows = shdsl(True)
    write("shdsl_c", msgs, rows)
    with open("shdsl_reset.csv", "w", newline="") as f:
        f.write(reset_rows)
    msgs, rows, _ = shdsl(False)
    write("shdsl_r", msgs, rows)
