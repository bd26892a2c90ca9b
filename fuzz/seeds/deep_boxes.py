"""Large seeds of the box-walking fuzz targets: movies of megabytes whose boxes nest far deeper than any
real movie's, or stand side by side in greater numbers than a walk looks at. The NAME.large.py
scripts call write_seeds."""
import os
import struct
import sys

DEPTH = 200000  # 8-byte headers: 1.6 MB


def box(kind, payload=b""):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


FTYP = box(b"ftyp", b"qt  " + b"\0\0\0\0" + b"qt  ")


def nested(kinds, depth=DEPTH, sixty_four_bit=False):
    """"ftyp", a "moov" of size 0, then `depth` headers cycling through `kinds`, each inside the one
    before (size 0: to the end of its parent; or 64-bit sizes counting down to the file's end)."""
    head = FTYP + b"\0\0\0\0moov"
    if not sixty_four_bit:
        return head + b"".join(b"\0\0\0\0" + kinds[i % len(kinds)] for i in range(depth))
    parts = []
    left = 16 * depth
    for i in range(depth):
        parts.append(b"\0\0\0\1" + kinds[i % len(kinds)] + struct.pack(">Q", left))
        left -= 16
    return head + b"".join(parts)


def shapes():
    url = box(b"url ", b"\0\0\0\0" + b"http://198.51.100.7/data.mov\0")
    dref = box(b"dref", b"\0\0\0\0" + struct.pack(">I", 1) + url)
    return {
        "nested-trak.mov": nested([b"trak"]),
        "nested-mdia.mov": nested([b"mdia"]),
        "nested-minf.mov": nested([b"minf"]),
        "nested-dinf.mov": nested([b"dinf"]),
        "nested-chain.mov": nested([b"trak", b"mdia", b"minf", b"dinf"]),
        "nested-meta-udta.mov": nested([b"udta", b"meta"]),
        "nested-trak-64bit.mov": nested([b"trak"], DEPTH // 2, sixty_four_bit=True),
        # A real chain to a data reference at its end, behind 200,000 boxes side by side.
        "wide-then-reference.mov": FTYP + box(b"free") * DEPTH
        + box(b"moov", box(b"trak", box(b"mdia", box(b"minf", box(b"dinf", dref))))),
    }


def write_seeds():
    """Writes the seeds into the folder given as the only argument."""
    if len(sys.argv) != 2:
        sys.exit("usage: " + sys.argv[0] + " OUT")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in shapes().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
