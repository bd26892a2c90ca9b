"""Resumable uploads of the Corvel Share stand-in: create (idempotent by "X-Corvel-Upload-Key"),
chunk PUTs checked against "X-Chunk-SHA256", status, finalize and abort, and the committed item's view.

Chunks are kept in files of a private folder, not in memory. Knobs in STATE.data (set them with
POST /control/state):
  upload_chunk_size            chunk size the service chooses (default 8 MiB)
  upload_chunk_delay           seconds every chunk PUT waits before it is handled
  upload_reject_chunks         {"<index>": n}: the next n PUTs of that index are refused as a hash mismatch
  upload_drop_chunks           {"<index>": n}: the next n PUTs of that index are read, then their connection
                               is closed without an answer (not counted in chunk_puts)
  upload_drop_create_answers   n: the next n create calls are carried out, then answered by a dropped connection
  upload_drop_finalize_answers n: the next n finalize calls commit, then their answer is dropped
  upload_status_overrides      {"<upload id>": {...}}: fields merged into that upload's status reply
  item_view_unavailable        null, {"status": n} or {"drop": true}: while set, every item view answers
                               with that status, or its connection is closed without an answer
Read back: uploads (every upload with its chunks), chunk_puts ({"<upload id>": {"<index>": PUTs received}}),
upload_items (committed item ids in order).
A committed upload becomes an item of its space in its parent folder ("parent_id"), and its bytes are
the item's original (GET /api/items/{id}/download serves them).
"""
import atexit
import hashlib
import os
import secrets
import shutil
import socket
import tempfile

from corvel_standin import STATE, Response, error_response, on_reset, route, HttpError

STORE = tempfile.mkdtemp(prefix="corvel-uploads-")
# The stored chunks go with the service (a benchmark leaves gigabytes here).
atexit.register(shutil.rmtree, STORE, True)


@on_reset
def seed(state):
    shutil.rmtree(STORE, ignore_errors=True)
    os.makedirs(STORE, exist_ok=True)
    d = state.data
    d["uploads"] = {}
    d["upload_keys"] = {}
    d["chunk_puts"] = {}
    d["upload_items"] = []
    d["upload_chunk_size"] = 8 * 1024 * 1024
    d["upload_chunk_delay"] = 0
    d["upload_reject_chunks"] = {}
    d["upload_drop_chunks"] = {}
    d["upload_drop_create_answers"] = 0
    d["upload_drop_finalize_answers"] = 0
    d["upload_status_overrides"] = {}
    d["item_view_unavailable"] = None


def drop_answer(request):
    handler = request.handler
    handler.close_connection = True
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    return Response(500, b"")


def take_counter(key):
    with STATE.lock:
        n = int(STATE.data.get(key) or 0)
        if n > 0:
            STATE.data[key] = n - 1
            return True
    return False


def upload_of(request):
    upload = STATE.data["uploads"].get(request.params["upload"])
    if upload is None or upload["account"] != request.session["account"]:
        raise HttpError(error_response(404, "upload_not_found", "Upload not found."))
    return upload


def chunk_length(upload, index):
    if upload["expected_size"] == 0:
        return 0
    return min(upload["expected_size"] - index * upload["chunk_size"], upload["chunk_size"])


def create_reply(upload):
    if upload["status"] == "committed":
        return {"upload_id": upload["id"], "status": "committed", "item_id": upload["item_id"], "sha256": upload["sha256"]}
    return {"upload_id": upload["id"], "chunk_size": upload["chunk_size"], "status": upload["status"]}


@route("POST", "/api/uploads")
def create(request):
    key = request.headers.get("x-corvel-upload-key")
    if not key:
        return error_response(400, "upload_key_missing", "X-Corvel-Upload-Key is required.")
    body = request.json()
    size = body.get("size")
    if not isinstance(size, int) or size < 0 or not isinstance(body.get("name"), str):
        return error_response(400, "bad_upload", "name and size are required.")
    with STATE.lock:
        d = STATE.data
        slot = request.session["account"] + ":" + key
        existing = d["upload_keys"].get(slot)
        if existing is not None:
            upload = d["uploads"][existing]
            if upload["expected_size"] != size or upload["name"] != body["name"]:
                return error_response(409, "upload_key_conflict", "The upload key belongs to another upload.")
            reply = create_reply(upload)
        else:
            chunk = int(d["upload_chunk_size"])
            upload = {"id": "up-" + secrets.token_hex(6), "account": request.session["account"], "key": key,
                      "space_id": body.get("space_id"), "parent_id": body.get("parent_id"), "name": body["name"],
                      "mime": body.get("mime"), "expected_size": size, "chunk_size": chunk,
                      "total_chunks": max(1, -(-size // chunk)), "status": "open", "chunks": {},
                      "item_id": None, "sha256": None, "create_body": body}
            d["uploads"][upload["id"]] = upload
            d["upload_keys"][slot] = upload["id"]
            reply = create_reply(upload)
    if take_counter("upload_drop_create_answers"):
        return drop_answer(request)
    return reply


@route("PUT", "/api/uploads/{upload}/chunks/{index}")
def put_chunk(request):
    delay = float(STATE.data.get("upload_chunk_delay") or 0)
    if delay:
        import time
        time.sleep(delay)
    # The request log keeps no chunk bytes (a large upload would fill the memory).
    with STATE.lock:
        for entry in reversed(STATE.log):
            if entry["method"] == "PUT" and entry["path"] == request.path:
                entry["body"] = ""
                break
    with STATE.lock:
        drops = STATE.data["upload_drop_chunks"]
        dropped = int(drops.get(request.params["index"], 0)) > 0
        if dropped:
            drops[request.params["index"]] = int(drops[request.params["index"]]) - 1
    if dropped:
        return drop_answer(request)
    with STATE.lock:
        upload = upload_of(request)
        try:
            index = int(request.params["index"])
        except ValueError:
            return error_response(400, "bad_chunk_index", "Bad chunk index.")
        counts = STATE.data["chunk_puts"].setdefault(upload["id"], {})
        counts[str(index)] = counts.get(str(index), 0) + 1
        if upload["status"] != "open":
            return error_response(409, "upload_not_open", "The upload is not open.")
        if index < 0 or index >= upload["total_chunks"]:
            return error_response(400, "bad_chunk_index", "The chunk index is out of range.")
        rejects = STATE.data["upload_reject_chunks"]
        if int(rejects.get(str(index), 0)) > 0:
            rejects[str(index)] = int(rejects[str(index)]) - 1
            return error_response(422, "chunk_hash_mismatch", "X-Chunk-SHA256 does not match the body.")
    digest = hashlib.sha256(request.body).hexdigest()
    if request.headers.get("x-chunk-sha256") != digest:
        return error_response(422, "chunk_hash_mismatch", "X-Chunk-SHA256 does not match the body.")
    if len(request.body) != chunk_length(upload, index):
        return error_response(400, "bad_chunk_size", "The chunk has the wrong size.")
    path = os.path.join(STORE, upload["id"] + "." + str(index))
    with open(path + ".part", "wb") as f:
        f.write(request.body)
    os.replace(path + ".part", path)
    with STATE.lock:
        upload["chunks"][str(index)] = {"chunk_index": index, "size": len(request.body), "sha256": digest}
    return {"ok": True}


def status_reply(upload):
    chunks = sorted(upload["chunks"].values(), key=lambda c: c["chunk_index"])
    reply = {"upload_id": upload["id"], "status": upload["status"], "expected_size": upload["expected_size"],
             "chunk_size": upload["chunk_size"], "total_chunks": upload["total_chunks"],
             "received_chunks": len(chunks), "received_bytes": sum(c["size"] for c in chunks), "chunks": chunks,
             "expired": False, "terminal": upload["status"] in ("committed", "aborted"),
             "finalize_in_progress": False, "recoverable": upload["status"] in ("assembling", "stored")}
    if upload["item_id"]:
        reply["item_id"] = upload["item_id"]
        reply["sha256"] = upload["sha256"]
    reply.update(STATE.data["upload_status_overrides"].get(upload["id"], {}))
    return reply


@route("GET", "/api/uploads/{upload}")
def status(request):
    with STATE.lock:
        return status_reply(upload_of(request))


@route("DELETE", "/api/uploads/{upload}")
def abort(request):
    with STATE.lock:
        upload = upload_of(request)
        if upload["status"] == "open":
            upload["status"] = "aborted"
    return {}


def finalize_reply(upload):
    return {"item": {"id": upload["item_id"], "name": upload["name"]}, "sha256": upload["sha256"]}


@route("POST", "/api/uploads/{upload}/finalize")
def finalize(request):
    with STATE.lock:
        upload = upload_of(request)
        if upload["status"] == "committed":
            return finalize_reply(upload)
        if upload["status"] not in ("open", "stored", "assembling"):
            return error_response(409, "upload_not_open", "The upload is not open.")
        for index in range(upload["total_chunks"]):
            chunk = upload["chunks"].get(str(index))
            if chunk is None or chunk["size"] != chunk_length(upload, index):
                return error_response(409, "upload_incomplete", "Chunks are missing.")
    digest = hashlib.sha256()
    for index in range(upload["total_chunks"]):
        with open(os.path.join(STORE, upload["id"] + "." + str(index)), "rb") as f:
            while True:
                block = f.read(1 << 20)
                if not block:
                    break
                digest.update(block)
    with STATE.lock:
        if upload["status"] != "committed":
            item_id = "it-up-" + secrets.token_hex(6)
            upload.update(status="committed", item_id=item_id, sha256=digest.hexdigest())
            STATE.data["items"].append({"id": item_id, "kind": "file", "name": upload["name"],
                                        "mime": upload["mime"] or "application/octet-stream",
                                        "size": upload["expected_size"], "space_id": upload["space_id"],
                                        "parent_id": upload["parent_id"], "sha256": upload["sha256"]})
            STATE.data.setdefault("originals", {})[item_id] = {
                "files": [os.path.join(STORE, upload["id"] + "." + str(index))
                          for index in range(upload["total_chunks"])]}
            STATE.data["upload_items"].append(item_id)
        reply = finalize_reply(upload)
    if take_counter("upload_drop_finalize_answers"):
        return drop_answer(request)
    return reply


@route("GET", "/api/items/{item}/view")
def view(request):
    with STATE.lock:
        unavailable = STATE.data.get("item_view_unavailable")
    if unavailable and unavailable.get("drop"):
        return drop_answer(request)
    if unavailable:
        return error_response(int(unavailable["status"]), "unavailable", "The service cannot answer now.")
    with STATE.lock:
        found = any(item["id"] == request.params["item"] for item in STATE.data["items"])
    if not found:
        return error_response(404, "item_not_found", "Item not found.")
    return Response(302, b"", {"Location": STATE.origins["media"] + "/media/" + request.params["item"]})
