#!/usr/bin/python3
"""Stamps the UDP datagrams to one port seen on an interface.

    udp_stamp.py <interface> <port> <output file>

Run inside the network namespace to watch (a sandbox's loopback, a rig's
bridge). Writes one line per datagram sent to <port>:
    <unix time> <source address> <destination address>
until killed. A packet socket sees each datagram before netfilter, so a
card silenced by a drop rule still shows the requests it was sent. On the
loopback interface each datagram passes twice (out and in); only the
outgoing pass is kept.
"""
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def main():
    ifname, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((ifname, 0))
    loopback = ifname == "lo"
    out = open(path, "a", buffering=1)
    while True:
        frame, addr = s.recvfrom(65535)
        now = time.time()
        if loopback and addr[2] != PACKET_OUTGOING:
            continue
        if not loopback and addr[2] == PACKET_OUTGOING:
            continue
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17 or len(ip) < ihl + 8:
            continue
        dport = struct.unpack("!H", ip[ihl + 2:ihl + 4])[0]
        if dport != port:
            continue
        out.write("%.6f %s %s\n" % (now, socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])))


if __name__ == "__main__":
    main()
