#!/usr/bin/env python3
"""Writes a pcap of two VoIP calls for the passive VoIP analysis, and what it holds.

    voip_calls_pcap.py OUT.pcap

Two overlapping SIP calls over UDP (SIP on port 5060, SDP offer in the INVITE, answer in the 200):
INVITE, 180, 200, ACK, 4 s of G.711 u-law RTP each way (20-ms packets, every 100th sequence number
left out: 1 % loss), an RTCP receiver report from each end every second with a fixed DLSR, BYE and
its 200. Call 0 is "Alice" <sip:1001@...> calling <sip:2002@...>; call 1 starts half a second
later, "<b>x</b>" <sip:3003@...> calling <sip:4004@...>.

OUT.pcap.txt holds what the file carries, one line each:
    packets COUNT
    call N CALLER_IP CALLEE_IP CALLER_NAME CALLER_NUMBER CALLEE_NUMBER CALLER_RTP CALLEE_RTP
    side N S WRITTEN LEFT_OUT FRACTION DELAY
per call and per side (0 the caller's direction, 1 the callee's): the RTP packets written and left
out, the RTCP fraction lost in 0.01 % and the network delay the reports' spacing and DLSRs give:
half of (the interval between a side's reports less both sides' DLSRs), in ms.

    voip_calls_pcap.py --measure CAPTURE.pcap

reads a capture of the replayed file (what went over the wire, e.g. tcpdump -w) and writes to
CAPTURE.pcap.txt what it shows, one line per call and side:
    measured N S RTP_PACKETS RECEIVER_REPORTS DELAY MAX_JITTER
the network delay as above from the reports' capture times (-1 without a report interval) and the
highest RFC 3550 interarrival jitter of the side's RTP, both in ms. A replay on a loaded machine
keeps neither the reports' spacing nor the RTP pacing exactly; these are the figures a monitor of
the same wire must show.

Written from the protocols' own descriptions (RFC 3261, 4566, 3550), not from the monitor's code.
"""
import struct
import sys

PTIME = 0.020
PACKETS = 200
SKIP_EVERY = 100
RTCP_EVERY = 1.0
FRACTION = 3              # RR fraction lost, of 256
DLSR = (29491, 30802)     # 0.45 s and 0.47 s in 1/65536 s, by the reporting side
MAC_A = bytes.fromhex("020000000a01")
MAC_B = bytes.fromhex("020000000b01")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip4(text):
    return bytes(int(x) for x in text.split("."))


def frame(src, dst, sport, dport, payload):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    pseudo = ip4(src) + ip4(dst) + struct.pack("!BBH", 0, 17, len(udp))
    c = checksum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", c) + udp[8:]
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0, ip4(src), ip4(dst))
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    return MAC_B + MAC_A + b"\x08\x00" + hdr + udp


def sip(lines, sdp=None):
    body = ""
    if sdp is not None:
        body = "\r\n".join(sdp) + "\r\n"
        lines = lines + ["Content-Type: application/sdp"]
    lines = lines + ["Content-Length: %d" % len(body.encode())]
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def sdp(addr, port):
    return ["v=0", "o=- 1 1 IN IP4 " + addr, "s=-", "c=IN IP4 " + addr, "t=0 0",
            "m=audio %d RTP/AVP 0" % port, "a=rtpmap:0 PCMU/8000"]


def call_packets(n, t0, caller, callee):
    """The packets of one call as (time, frame); the call's expectations."""
    out = []
    a, b = caller["ip"], callee["ip"]
    cid = "call%d@%s" % (n, a)
    frm = '"%s" <sip:%s@example.test>;tag=a%d' % (caller["name"], caller["number"], n)
    to = "<sip:%s@example.test>" % callee["number"]
    head = ["Via: SIP/2.0/UDP %s:5060;branch=z9hG4bK%d" % (a, n), "From: " + frm, "To: " + to,
            "Call-ID: " + cid]

    def to_b(t, payload, sp=5060, dp=5060):
        out.append((t, frame(a, b, sp, dp, payload)))

    def to_a(t, payload, sp=5060, dp=5060):
        out.append((t, frame(b, a, sp, dp, payload)))

    to_b(t0, sip(["INVITE sip:%s@%s SIP/2.0" % (callee["number"], b)] + head + ["CSeq: 1 INVITE"],
                 sdp(a, caller["rtp"])))
    to_a(t0 + 0.05, sip(["SIP/2.0 180 Ringing"] + head[:2] + [head[2] + ";tag=b%d" % n, head[3], "CSeq: 1 INVITE"]))
    to_a(t0 + 0.30, sip(["SIP/2.0 200 OK"] + head[:2] + [head[2] + ";tag=b%d" % n, head[3], "CSeq: 1 INVITE"],
                        sdp(b, callee["rtp"])))
    to_b(t0 + 0.31, sip(["ACK sip:%s@%s SIP/2.0" % (callee["number"], b)] + head[:2]
                        + [head[2] + ";tag=b%d" % n, head[3], "CSeq: 1 ACK"]))
    sides = []
    start = t0 + 0.40
    for side, (send, src_port, dst_port, ssrc) in enumerate(
            [(to_b, caller["rtp"], callee["rtp"], 0x1000 + n), (to_a, callee["rtp"], caller["rtp"], 0x2000 + n)]):
        written = skipped = 0
        for i in range(PACKETS):
            seq = 1000 + i
            if i % SKIP_EVERY == SKIP_EVERY // 2:
                skipped += 1
                continue
            rtp = struct.pack("!BBHII", 0x80, 0, seq & 0xFFFF, 160 * i, ssrc) + bytes([0xFF]) * 160
            send(start + i * PTIME + side * 0.001, rtp, src_port, dst_port)
            written += 1
        sides.append({"written": written, "skipped": skipped})
    # Receiver reports: side 0's from the caller (about the callee's stream), side 1's from the callee.
    for side, (send, src_port, dst_port, own, other) in enumerate(
            [(to_b, caller["rtp"] + 1, callee["rtp"] + 1, 0x1000 + n, 0x2000 + n),
             (to_a, callee["rtp"] + 1, caller["rtp"] + 1, 0x2000 + n, 0x1000 + n)]):
        for k in range(4):
            t = t0 + 1.0 + side * 0.4 + k * RTCP_EVERY
            cum = 1 + k // 2
            block = struct.pack("!IIIIII", other, (FRACTION << 24) | cum, 1000 + 50 * (k + 1), 16, 0x12340000,
                                DLSR[side])
            rr = struct.pack("!BBHI", 0x81, 201, 7, own) + block
            send(t, rr, src_port, dst_port)
    end = start + PACKETS * PTIME + 0.2
    to_b(end, sip(["BYE sip:%s@%s SIP/2.0" % (callee["number"], b)] + head[:2]
                  + [head[2] + ";tag=b%d" % n, head[3], "CSeq: 2 BYE"]))
    to_a(end + 0.05, sip(["SIP/2.0 200 OK"] + head[:2] + [head[2] + ";tag=b%d" % n, head[3], "CSeq: 2 BYE"]))
    dlsr_ms = (DLSR[0] / 65536.0 + DLSR[1] / 65536.0) * 1000.0
    expect = {
        "caller": caller, "callee": callee,
        "sides": [dict(s, fraction=FRACTION * 10000 // 256, delay=(RTCP_EVERY * 1000.0 - dlsr_ms) / 2.0)
                  for s in sides],
    }
    return out, expect


CALLS = [
    ({"ip": "192.0.2.10", "name": "Alice", "number": "1001", "rtp": 4000},
     {"ip": "192.0.2.20", "name": "", "number": "2002", "rtp": 5000}),
    ({"ip": "192.0.2.30", "name": "<b>x</b>", "number": "3003", "rtp": 6000},
     {"ip": "192.0.2.40", "name": "", "number": "4004", "rtp": 7000}),
]


def read_pcap(path):
    """The (time in s, frame) of each packet of a capture file (classic pcap, µs or ns stamps)."""
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        end = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        end = ">"
    else:
        raise SystemExit("%s: not a pcap file" % path)
    unit = 1e-9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e-6
    if struct.unpack(end + "I", data[20:24])[0] != 1:
        raise SystemExit("%s: not an Ethernet capture" % path)
    at, out = 24, []
    while at + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(end + "IIII", data[at:at + 16])
        out.append((sec + frac * unit, data[at + 16:at + 16 + incl]))
        at += 16 + incl
    return out


def udp_of(frame):
    """(source ip, destination ip, destination port, payload) of an IPv4/UDP frame, else None."""
    if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return None
    ihl = (frame[14] & 0x0F) * 4
    udp = frame[14 + ihl:]
    length = struct.unpack("!H", udp[4:6])[0]
    return ".".join(str(b) for b in frame[26:30]), ".".join(str(b) for b in frame[30:34]), \
        struct.unpack("!H", udp[2:4])[0], udp[8:length]


def measure(capture):
    """What the capture of the replay shows, per call and side (side 0: the RTP to the callee and
    the reports the caller sends; side 1: the callee's): the RTP packets and receiver reports seen,
    the network delay that the reports' arrival times and DLSRs give (the mean over each side's
    report intervals of half of (interval less the side's own and the other side's latest DLSR), 0
    for an interval shorter than the DLSRs, in ms), and the highest RFC 3550 interarrival jitter of
    the side's RTP stream, in ms."""
    where = {}
    for n, (caller, callee) in enumerate(CALLS):
        where[(callee["ip"], callee["rtp"])] = (n, 0, False)
        where[(callee["ip"], callee["rtp"] + 1)] = (n, 0, True)
        where[(caller["ip"], caller["rtp"])] = (n, 1, False)
        where[(caller["ip"], caller["rtp"] + 1)] = (n, 1, True)
    side = {(n, s): {"rtp": 0, "rr": 0, "dlsr": None, "last": None, "delays": [], "transit": None, "jitter": 0.0,
                     "max_jitter": 0.0}
            for n in range(len(CALLS)) for s in range(2)}
    for t, frame in read_pcap(capture):
        u = udp_of(frame)
        if u is None or (u[1], u[2]) not in where:
            continue
        n, s, is_rtcp = where[(u[1], u[2])]
        d, payload = side[(n, s)], u[3]
        if not is_rtcp:
            # RFC 3550 A.8, in ms: J += (|D| - J) / 16 over the transit times (arrival - RTP time).
            d["rtp"] += 1
            transit = t * 1000.0 - struct.unpack("!I", payload[4:8])[0] / 8.0
            if d["transit"] is not None:
                d["jitter"] += (abs(transit - d["transit"]) - d["jitter"]) / 16.0
                d["max_jitter"] = max(d["max_jitter"], d["jitter"])
            d["transit"] = transit
            continue
        if len(payload) < 32 or payload[1] != 201:
            continue
        d["rr"] += 1
        d["dlsr"] = struct.unpack("!I", payload[28:32])[0]
        other = side[(n, s ^ 1)]["dlsr"]
        if d["last"] is not None and other is not None:
            rest = (t - d["last"]) * 1000.0 - (d["dlsr"] + other) * 1000.0 / 65536.0
            d["delays"].append(max(rest, 0.0) / 2.0)
        d["last"] = t
    with open(capture + ".txt", "w") as f:
        for (n, s), d in sorted(side.items()):
            delay = sum(d["delays"]) / len(d["delays"]) if d["delays"] else -1.0
            f.write("measured %d %d %d %d %.6f %.6f\n" % (n, s, d["rtp"], d["rr"], delay, d["max_jitter"]))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--measure":
        measure(sys.argv[2])
        return
    path = sys.argv[1]
    packets, expects = [], []
    for n, (caller, callee) in enumerate(CALLS):
        p, e = call_packets(n, 0.5 * n, caller, callee)
        packets += p
        expects.append(e)
    packets.sort(key=lambda x: x[0])
    base = 1700000000
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for t, data in packets:
            sec = int(t)
            usec = int(round((t - sec) * 1e6))
            f.write(struct.pack("<IIII", base + sec, usec, len(data), len(data)) + data)
    with open(path + ".txt", "w") as f:
        f.write("packets %d\n" % len(packets))
        for n, e in enumerate(expects):
            a, b = e["caller"], e["callee"]
            f.write("call %d %s %s %s %s %s %d %d\n" % (n, a["ip"], b["ip"], a["name"], a["number"], b["number"],
                                                       a["rtp"], b["rtp"]))
            for s, side in enumerate(e["sides"]):
                f.write("side %d %d %d %d %d %.3f\n" % (n, s, side["written"], side["skipped"], side["fraction"],
                                                         side["delay"]))


if __name__ == "__main__":
    main()
