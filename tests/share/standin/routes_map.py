"""Map tiles of the Corvel Share stand-in: a local tile server for the map page, so that map tests
never reach the network. GET /tiles/{z}/{x}/{y}.png answers a generated 256 x 256 PNG: a pale land
colour that changes with the tile's position, a darker border and a diagonal "road", so that tiles
are seen as tiles on a screenshot. Requests are logged like any other (host "web")."""
import struct
import zlib

from corvel_standin import Response, error_response, route

TILE = 256


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")


def tile_png(z, x, y):
    base = (200 + (x * 7 + z * 3) % 30, 214 + (y * 5 + z) % 26, 190 + (x + y) % 20)
    border = (150, 160, 150)
    road = (240, 236, 210)
    rows = []
    for py in range(TILE):
        row = bytearray()
        for px in range(TILE):
            if px < 2 or py < 2:
                colour = border
            elif abs(px - py) < 4:
                colour = road
            else:
                colour = base
            row += bytes(colour)
        rows.append(bytes(row))
    return png(TILE, TILE, rows)


CACHE = {}


@route("GET", "/tiles/{z}/{x}/{name}", auth=False)
def map_tile(request):
    try:
        z, x = int(request.params["z"]), int(request.params["x"])
        y = int(request.params["name"].removesuffix(".png"))
    except ValueError:
        return error_response(404, "no_tile", "No such tile.")
    key = (z, x % (1 << z) if z >= 0 else x, y)
    if key not in CACHE:
        CACHE[key] = tile_png(*key)
    return Response(200, CACHE[key], content_type="image/png", headers={"Cache-Control": "max-age=3600"})
