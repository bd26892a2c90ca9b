#!/usr/bin/env python3
"""Large seeds of fuzz_share_lane: header lines just under and over the line limit, at the lane's own
limits. Each seed starts with the limits byte (0: the lane's own), the number of cuts and the cuts."""
import os
import sys


def seed(answer, cuts=()):
    return bytes([0, len(cuts)]) + b"".join(c.to_bytes(2, "little") for c in cuts) + answer


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    "long_header_line": seed(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * (70 * 1024) + b"\r\nContent-Length: 0\r\n\r\n",
                             (1000, 65500)),
    "header_line_at_limit": seed(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * (64 * 1024 - 9) + b"\r\nContent-Length: 2\r\n\r\nok",
                                 (30000,)),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
