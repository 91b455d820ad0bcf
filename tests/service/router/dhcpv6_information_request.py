#!/usr/bin/env python3
"""A DHCPv6 client's Information-Request (RFC 8415) on one interface: sends it to the servers'
multicast address, waits for the Reply with the same transaction id and prints each name server of
its option 23 as "dns ADDRESS". Resends every second until the time is up; exit 1 without a Reply.

usage: dhcpv6_information_request.py INTERFACE [SECONDS]
"""
import fcntl
import ipaddress
import os
import select
import socket
import struct
import sys
import time

INFORMATION_REQUEST, REPLY = 11, 7
OPT_CLIENTID, OPT_ORO, OPT_ELAPSED_TIME, OPT_DNS_SERVERS = 1, 6, 8, 23


def option(code, data):
    return struct.pack("!HH", code, len(data)) + data


def options(data):
    at = 0
    while at + 4 <= len(data):
        code, length = struct.unpack_from("!HH", data, at)
        yield code, data[at + 4:at + 4 + length]
        at += 4 + length


def main():
    ifname = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    index = socket.if_nametoindex(ifname)
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    # The interface's hardware address (SIOCGIFHWADDR) for a DUID-LL of type Ethernet.
    mac = fcntl.ioctl(s.fileno(), 0x8927, struct.pack("256s", ifname.encode()))[18:24]
    duid = struct.pack("!HH", 3, 1) + mac
    xid = os.urandom(3)
    request = bytes([INFORMATION_REQUEST]) + xid + option(OPT_CLIENTID, duid) + \
        option(OPT_ORO, struct.pack("!H", OPT_DNS_SERVERS)) + option(OPT_ELAPSED_TIME, b"\0\0")

    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
    s.bind(("::", 546, 0, index))
    # Never blocks: a datagram that select() announced may still be dropped before it is read.
    s.setblocking(False)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            s.sendto(request, ("ff02::1:2", 547, 0, index))
        except BlockingIOError:
            pass
        wait_until = min(end, time.monotonic() + 1.0)
        while time.monotonic() < wait_until:
            ready, _, _ = select.select([s], [], [], max(0.0, wait_until - time.monotonic()))
            if not ready:
                break
            try:
                data, sender = s.recvfrom(4096)
            except BlockingIOError:
                continue
            if len(data) < 4 or data[0] != REPLY or data[1:4] != xid:
                continue
            print(f"reply from {sender[0]}")
            for code, value in options(data[4:]):
                if code == OPT_DNS_SERVERS:
                    for at in range(0, len(value) - 15, 16):
                        print(f"dns {ipaddress.IPv6Address(value[at:at + 16])}")
            return 0
    print("no reply", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
