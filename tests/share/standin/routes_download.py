"""Original downloads and previews of the Corvel Share stand-in.

Originals (STATE.data["originals"], set with POST /control/state {"originals": {...}}), by item id:
  {"size": N, "seed": S}           N bytes of a pseudo-random pattern made from S (any size, streamed)
  {"data_b64": "..."}              exactly these bytes
  {"files": [path, ...]}           these files one after the other (a committed upload's chunks)
and, per original, what the service does wrong (all optional):
  "redirect_to"        the web host's redirect target instead of the media URL ("media:/x", "web:/x", any URL)
  "sha256"             the X-Corvel-SHA256 value sent (null: the header is left out)
  "declared_bytes"     the X-Corvel-Original-Bytes value sent (text; null: left out)
  "accept_ranges"      the Accept-Ranges value (default "bytes"; null: left out)
  "ignore_range"       true: answer every request with the whole original (200)
  "send_bytes"         send only this many bytes of the body (Content-Length says so too)
  "content_range_total"  the total written into Content-Range
  "drop_at_percent"    close the connection once the body reaches this share of the original ...
  "drop_times"         ... this many times (default 1)
  "range_status"       answer a ranged request with this status instead ...
  "range_status_times" ... this many times (default 1)
  "self_redirects"     answer this many GETs with a 302 to the same media URL first
  "pace"               [n, s]: the body goes out n bytes at a time, s seconds apart (a slow host)
  "framing"            how the body's end is marked: "length" (default: Content-Length), "chunked"
                       (chunked transfer coding), "close" (no length: the connection's end)

  GET web   /api/items/{id}/download   302 to media:/media/originals/{id}?token=... (a fresh token)
  GET media /media/originals/{id}      the original: 200, or 206 for "Range: bytes=<start>-", 416
                                       when start >= size; 403 without a valid token (HEAD too)
STATE.data["served_sha256"][id] is the true SHA-256 of the last original served for that item.

Previews: GET /api/items/{id}/preview (needs "Accept: image/jpeg") answers a small JPEG after
STATE.data["preview_delay"] seconds; STATE.data["previews"][id] changes that:
  {"status": 404}                    always this status
  {"status": 404, "until_repair": true}  404 until a repair was asked for
  {"body": "text"} / {"body_b64": "..."}  this body instead of a JPEG
  {"repair_status": 422}             the repair answers this status
STATE.data["preview_body_b64"], when set, is the JPEG every other preview answers (benchmarks).
POST /api/items/{id}/preview/repair marks the preview repaired. STATE.data["preview_stats"] counts
fetches and repairs and the most that ran at the same time ("max_fetches", "max_repairs").
"""
import base64
import contextlib
import hashlib
import random
import secrets
import socket
import ssl
import threading
import time

import corvel_standin
from corvel_standin import STATE, Response, error_response, on_reset, resolve_target, route

BLOCK = 1 << 20
WRITE_CHUNK = 256 * 1024
JPEG = bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffd9")


@on_reset
def seed(state):
    state.data["originals"] = {}
    state.data["media_tokens"] = {}
    state.data["previews"] = {}
    state.data["preview_delay"] = 0
    state.data["preview_stats"] = {"fetches": 0, "fetching": 0, "max_fetches": 0,
                                   "repairs": 0, "repairing": 0, "max_repairs": 0}


class Content:
    """The bytes of an original: a 1 MiB pseudo-random block repeated, or given bytes."""
    _cache = {}
    _lock = threading.Lock()

    def __init__(self, record):
        if "files" in record:
            parts = []
            for path in record["files"]:
                with open(path, "rb") as f:
                    parts.append(f.read())
            self.data = b"".join(parts)
            self.size = len(self.data)
            self.double = None
            self.key = ("data", hashlib.sha256(self.data).hexdigest())
        elif "data_b64" in record:
            self.data = base64.b64decode(record["data_b64"])
            self.size = len(self.data)
            self.double = None
            self.key = ("data", hashlib.sha256(self.data).hexdigest())
        else:
            self.size = int(record["size"])
            self.data = None
            block = random.Random(int(record.get("seed", 1))).randbytes(BLOCK)
            self.double = memoryview(block + block)
            self.key = ("pattern", self.size, int(record.get("seed", 1)))

    def piece(self, offset, length):
        if self.data is not None:
            return memoryview(self.data)[offset:offset + length]
        start = offset % BLOCK
        return self.double[start:start + min(length, BLOCK)]

    def sha256(self):
        with Content._lock:
            if self.key in Content._cache:
                return Content._cache[self.key]
        digest = hashlib.sha256()
        offset = 0
        while offset < self.size:
            chunk = self.piece(offset, min(BLOCK, self.size - offset))
            digest.update(chunk)
            offset += len(chunk)
        value = digest.hexdigest()
        with Content._lock:
            Content._cache[self.key] = value
        return value


class StreamResponse(Response):
    """An answer whose body is written in pieces straight from the content (and may break off)."""

    def __init__(self, status, headers, content, start, length, drop_at=None, framing="length", pace=None):
        super().__init__(status, b"", headers)
        self.pace = pace  # (bytes, seconds) or None
        self.content = content
        self.start = start
        self.length = length
        self.drop_at = drop_at  # absolute offset at which the connection is closed
        self.framing = framing

    def write(self, handler):
        try:
            handler.send_response(self.status)
            for key, value in self.headers:
                handler.send_header(key, value)
            if self.framing == "chunked":
                handler.send_header("Transfer-Encoding", "chunked")
            elif self.framing == "close":
                handler.close_connection = True
            else:
                handler.send_header("Content-Length", str(self.length))
            handler.end_headers()
            if handler.command == "HEAD":
                return
            offset, end = self.start, self.start + self.length
            stop = end if self.drop_at is None else max(self.start, min(end, self.drop_at))
            chunk = WRITE_CHUNK if self.pace is None else max(1, int(self.pace[0]))
            while offset < stop:
                if self.pace is not None and offset > self.start:
                    time.sleep(float(self.pace[1]))
                piece = self.content.piece(offset, min(chunk, stop - offset))
                if self.framing == "chunked":
                    handler.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    handler.wfile.write(piece)
                offset += len(piece)
            if stop == end and self.framing == "chunked":
                handler.wfile.write(b"0\r\n\r\n")
            if stop < end or self.framing == "close":
                handler.close_connection = True
                try:
                    handler.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            handler.close_connection = True


_plain_send = corvel_standin.Handler.send


def _send(self, response, cut=False):
    if isinstance(response, StreamResponse):
        return response.write(self)
    return _plain_send(self, response, cut=cut)


corvel_standin.Handler.send = _send


def original_record(item_id):
    with STATE.lock:
        record = STATE.data.get("originals", {}).get(item_id)
    if record is None:
        return None
    return record


@route("GET", "/api/items/{id}/download")
def media_redirect(request):
    record = original_record(request.params["id"])
    if record is None:
        return error_response(404, "item_not_found", "Item not found.")
    if "redirect_to" in record:
        return Response(302, b"", {"Location": resolve_target(record["redirect_to"])})
    token = secrets.token_urlsafe(16)
    with STATE.lock:
        STATE.data["media_tokens"][token] = request.params["id"]
    target = resolve_target("media:/media/originals/" + request.params["id"] + "?token=" + token)
    return Response(302, b"", {"Location": target})


@route("HEAD", "/media/originals/{id}", host="media", auth=False)
@route("GET", "/media/originals/{id}", host="media", auth=False)
def media_original(request):
    item_id = request.params["id"]
    with STATE.lock:
        token_item = STATE.data["media_tokens"].get(request.query_value("token", ""))
    if token_item != item_id:
        return error_response(403, "bad_token", "The media link is not valid.")
    record = original_record(item_id)
    if record is None:
        return error_response(404, "not_found", "Not found.")
    with STATE.lock:
        hops = record.get("self_redirects", 0)
        if request.method == "GET" and hops > 0:
            record["self_redirects"] = hops - 1
    if request.method == "GET" and hops > 0:
        target = resolve_target("media:/media/originals/" + item_id + "?token=" + request.query_value("token", ""))
        return Response(302, b"", {"Location": target})
    content = Content(record)
    headers = [("Content-Type", "application/octet-stream")]
    actual = content.sha256()
    with STATE.lock:
        STATE.data.setdefault("served_sha256", {})[item_id] = actual
    sha = record["sha256"] if "sha256" in record else actual
    if sha is not None:
        headers.append(("X-Corvel-SHA256", sha))
    declared = record["declared_bytes"] if "declared_bytes" in record else str(content.size)
    if declared is not None:
        headers.append(("X-Corvel-Original-Bytes", declared))
    ranges = record.get("accept_ranges", "bytes")
    if ranges is not None:
        headers.append(("Accept-Ranges", ranges))

    start, status = 0, 200
    range_header = request.headers.get("range")
    if range_header:
        with STATE.lock:
            forced = record.get("range_status")
            if forced is not None and record.get("range_status_times", 1) != 0:
                record["range_status_times"] = record.get("range_status_times", 1) - 1
            else:
                forced = None
        if forced is not None:
            return Response(int(forced), b"", headers)
    if range_header and not record.get("ignore_range") and ranges is not None and "bytes" in ranges:
        spec = range_header.strip()
        if spec.startswith("bytes=") and spec.endswith("-") and spec[6:-1].isdigit():
            start = int(spec[6:-1])
            if start >= content.size:
                return Response(416, b"", headers + [("Content-Range", f"bytes */{content.size}")])
            status = 206
            total = record.get("content_range_total", str(content.size))
            headers.append(("Content-Range", f"bytes {start}-{content.size - 1}/{total}"))
    length = content.size - start
    if "send_bytes" in record:
        length = max(0, min(length, int(record["send_bytes"]) - start))

    drop_at = None
    with STATE.lock:
        if request.method == "GET" and record.get("drop_at_percent") is not None and record.get("drop_times", 1) != 0:
            drop_at = content.size * float(record["drop_at_percent"]) // 100
            record["drop_times"] = record.get("drop_times", 1) - 1
    return StreamResponse(status, headers, content, start, length, None if drop_at is None else int(drop_at),
                          record.get("framing", "length"), record.get("pace"))


@contextlib.contextmanager
def running(name):
    """Counts one running preview fetch or repair (and the most that ran at once) while it runs."""
    total, now, most = {"fetch": ("fetches", "fetching", "max_fetches"),
                        "repair": ("repairs", "repairing", "max_repairs")}[name]
    with STATE.lock:
        stats = STATE.data["preview_stats"]
        stats[now] += 1
        stats[total] += 1
        stats[most] = max(stats[most], stats[now])
    try:
        yield
    finally:
        with STATE.lock:
            STATE.data["preview_stats"][now] -= 1


def preview_delay():
    with STATE.lock:
        return float(STATE.data.get("preview_delay", 0))


@route("GET", "/api/items/{id}/preview")
def preview(request):
    with running("fetch"):
        time.sleep(preview_delay())
        with STATE.lock:
            behaviour = dict(STATE.data.get("previews", {}).get(request.params["id"], {}))
        if "image/jpeg" not in request.headers.get("accept", ""):
            return error_response(406, "not_acceptable", "Previews are JPEG images.")
        if "status" in behaviour and not (behaviour.get("until_repair") and behaviour.get("repaired")):
            return error_response(int(behaviour["status"]), "preview_unavailable", "Preview not available.")
        if "body_b64" in behaviour:
            return Response(200, base64.b64decode(behaviour["body_b64"]), content_type="image/jpeg")
        if "body" in behaviour:
            return Response(200, behaviour["body"], content_type="image/jpeg")
        default = STATE.data.get("preview_body_b64")
        return Response(200, base64.b64decode(default) if default else JPEG, content_type="image/jpeg")


@route("POST", "/api/items/{id}/preview/repair")
def preview_repair(request):
    with running("repair"):
        with STATE.lock:
            behaviour = STATE.data.setdefault("previews", {}).setdefault(request.params["id"], {})
            repair_status = behaviour.get("repair_status")
            if repair_status is None:
                behaviour["repaired"] = True
        time.sleep(preview_delay())
        if repair_status is not None:
            return error_response(int(repair_status), "repair_failed", "The preview cannot be made.")
        return {"ok": True}
