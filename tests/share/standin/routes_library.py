"""The session, service page and library and space calls of the Corvel Share stand-in."""
import html
import json
import secrets
import time

from corvel_standin import (STATE, Response, error_response, new_session, on_reset, route,
                            session_cookie_header, HttpError)


@on_reset
def seed(state):
    d = state.data
    d["spaces"] = [
        {"id": "sp-gallery", "name": "Holidays", "role": "owner", "kind": "gallery"},
        {"id": "sp-drive", "name": "Drive", "role": "viewer", "type": "drive"},
    ]
    d["items"] = [
        {"id": "it-1", "kind": "file", "name": "beach.jpg", "mime": "image/jpeg", "size": 2048,
         "space_id": "sp-gallery", "capture_time": 1700000000000, "preview_url": "/api/previews/it-1"},
        {"id": "it-folder", "kind": "folder", "name": "Trip", "space_id": "sp-gallery"},
        {"id": "it-2", "kind": "file", "name": "clip.mov", "mime": "video/quicktime", "size": 4096,
         "space_id": "sp-gallery", "parent_id": "it-folder"},
    ]
    d["covers"] = {}
    d["favorites"] = ["it-1"]
    d["albums"] = [{"id": "al-default", "name": "Library", "item_count": 1, "created_at": 1}]
    d["album_items"] = {"al-default": ["it-1"]}
    d["people"] = {"enabled": True, "mode": "auto", "people": [
        {"id": "pe-1", "name": "Ada", "pinned": 0, "face_count": 3, "cover_item_id": "it-1",
         "cover_face": {"x": 0.1, "y": 0.2, "width": 0.3, "height": 0.4}}]}
    d["person_items"] = {"pe-1": ["it-1"]}
    d["preferences"] = {"photos_sort": "capture", "photos_filter": "all", "people_enabled": True}
    d["links"] = []
    d["link_keys"] = {}
    d["deleted"] = []
    d["reindexed"] = 0
    d["clusters"] = [{"id": "cl-1", "latitude": 59.91, "longitude": 10.75, "count": 1, "item_id": "it-1"}]


def public_item(item):
    return {k: v for k, v in item.items() if k != "parent_id"}


def item_by_id(item_id):
    for item in STATE.data["items"]:
        if item["id"] == item_id:
            return item
    generated = generated_item(item_id)
    if generated is not None:
        return generated
    raise HttpError(error_response(404, "item_not_found", "Item not found."))


def generated_item(item_id):
    """The photo of a large library ("library_generated_photos") with that identifier, if any: such
    photos can be favourites and personal album items like stored ones."""
    prefix = "it-gen-"
    if not item_id.startswith(prefix) or not item_id[len(prefix):].isdigit():
        return None
    n = int(item_id[len(prefix):])
    return generated_photo(n) if n < STATE.data.get("library_generated_photos", 0) else None


def items_by_ids(ids):
    return [public_item(item_by_id(i)) for i in ids]


def space_by_id(space_id):
    for space in STATE.data["spaces"]:
        if space["id"] == space_id:
            return space
    raise HttpError(error_response(404, "space_not_found", "Space not found."))


# --- the service page and sign-in ---------------------------------------------------------------

@route("GET", "/")
def service_page(request):
    csrf = request.session["csrf"]
    with STATE.lock:
        custom = STATE.page_html
    if custom is not None:
        return Response(200, custom.replace("{csrf}", csrf), content_type="text/html; charset=utf-8")
    page = (f'<!doctype html><html><head><title>Corvel Share</title></head>'
            f'<body data-csrf="{html.escape(csrf)}"><main id="app"></main></body></html>')
    return Response(200, page, content_type="text/html; charset=utf-8")


@route("GET", "/login", auth=False)
def login_page(request):
    # A form that signs in, a field outside it (Return there sends nothing), a link to the media
    # host (the stand-in's certificate covers it: only the sign-in view's guard keeps it out), and a
    # link that opens a window on that host and one that opens a window on the service.
    elsewhere = html.escape(STATE.origins["media"] + "/elsewhere")
    page = ('<!doctype html><html><head><title>Sign in to Corvel Share</title></head><body>'
            '<h1>Sign in to Corvel Share</h1>'
            '<form method="post" action="/login">'
            '<input id="account" name="account" value="acct-1" autofocus>'
            '<button type="submit">Sign in</button></form>'
            '<p><input id="note" value=""></p>'
            f'<p><a id="elsewhere" href="{elsewhere}">Help</a></p>'
            f'<p><a id="popup" href="{elsewhere}" target="_blank">Terms</a></p>'
            '<p><a id="popup-here" href="/login?from=popup" target="_blank">Sign-in help</a></p>'
            '</body></html>')
    return Response(200, page, content_type="text/html; charset=utf-8")


@route("POST", "/login", auth=False, csrf=False)
def login(request):
    # Answers with a page of its own (not a redirect to the service page), so the service page is
    # fetched only by whoever opens the session afterwards.
    fields = dict(part.split("=", 1) for part in request.body.decode().split("&") if "=" in part)
    cookie = new_session(fields.get("account", "acct-1"))
    page = ('<!doctype html><html><head><title>Signed in</title></head><body>'
            '<h1>Signed in</h1></body></html>')
    return Response(200, page, [("Set-Cookie", session_cookie_header(cookie, 86400))],
                    content_type="text/html; charset=utf-8")


@route("GET", "/api/me")
def me(request):
    return {"id": request.session["account"]}


@route("POST", "/api/auth/logout")
def logout(request):
    with STATE.lock:
        STATE.sessions.pop(request.session["cookie"], None)
    return Response(200, {"ok": True}, [("Set-Cookie", f"__Host-corvel_session=; Path=/; Secure; Max-Age=0")])


# --- spaces -------------------------------------------------------------------------------------

@route("GET", "/api/spaces")
def spaces(request):
    return {"spaces": STATE.data["spaces"]}


@route("GET", "/api/spaces/{space}/items")
def space_items(request):
    space_by_id(request.params["space"])
    parent = request.query_value("parent_id")
    found = [public_item(i) for i in STATE.data["items"]
             if i.get("space_id") == request.params["space"] and i.get("parent_id") == parent]
    return {"items": found}


@route("GET", "/api/spaces/{space}/cover")
def space_cover(request):
    space_by_id(request.params["space"])
    cover = STATE.data["covers"].get(request.params["space"])
    return {"cover": public_item(item_by_id(cover)) if cover else None}


@route("PUT", "/api/spaces/{space}/cover")
def set_space_cover(request):
    space_by_id(request.params["space"])
    item = item_by_id(request.json().get("item_id"))
    STATE.data["covers"][request.params["space"]] = item["id"]
    return {"cover": public_item(item)}


@route("POST", "/api/items/{item}/copy-to-space")
def copy_to_space(request):
    item = item_by_id(request.params["item"])
    destination = request.json().get("destination_space_id")
    space_by_id(destination)
    with STATE.lock:
        for other in STATE.data["items"]:
            if other.get("copied_from") == item["id"] and other.get("space_id") == destination:
                return {"item_id": other["id"], "reused": True}
        copy = dict(item, id="it-" + secrets.token_hex(4), space_id=destination, copied_from=item["id"])
        STATE.data["items"].append(copy)
    return {"item_id": copy["id"], "reused": False}


@route("DELETE", "/api/items/{item}")
def delete_item(request):
    item = item_by_id(request.params["item"])
    with STATE.lock:
        STATE.data["items"].remove(item)
        STATE.data["deleted"].append(item["id"])
    return {"ok": True}


# --- library ------------------------------------------------------------------------------------

@route("GET", "/api/library/bootstrap")
def bootstrap(request):
    return {"personal_vault_space_id": "sp-gallery", "default_personal_album_id": "al-default",
            "preferences": STATE.data["preferences"], "personal_albums": STATE.data["albums"]}


GENERATED_LISTINGS = {}


def generated_photo(n):
    """A library photo with every field the service sends, for listings of many items."""
    return {"id": f"it-gen-{n:06d}", "kind": "file", "name": f"IMG_{n:06d}.HEIC", "original_name": f"IMG_{n:06d}.HEIC",
            "mime": "image/heic", "size": 2000000 + n, "browser_mtime": 1700000000000 + n,
            "capture_time": 1690000000000 + n * 1000, "capture_timezone": "Europe/Oslo",
            "created_at": 1700000000 + n, "preview_url": f"/api/items/it-gen-{n:06d}/preview",
            "viewable": True, "space_id": "sp-gallery", "uploader_id": "acct-1", "preview_revision": 2,
            "latitude": 59.9 + n * 1e-6, "longitude": 10.7 + n * 1e-6, "altitude": 12.5,
            "media_type": "photo", "space_name": "Holidays", "role": "owner"}


@route("GET", "/api/library/photos")
def library_photos(request):
    kind = request.query_value("type", "all")
    count = STATE.data.get("library_generated_photos", 0)
    if count:
        # A large library ("library_generated_photos": N); its listing is made once per size.
        if count not in GENERATED_LISTINGS:
            GENERATED_LISTINGS[count] = json.dumps({"items": [generated_photo(n) for n in range(count)]},
                                                   separators=(",", ":")).encode()
        return Response(200, GENERATED_LISTINGS[count], content_type="application/json")
    items = [i for i in STATE.data["items"] if i["kind"] != "folder"]
    if kind == "video":
        items = [i for i in items if i.get("mime", "").startswith("video/")]
    elif kind == "still":
        items = [i for i in items if i.get("mime", "").startswith("image/")]
    return {"items": [public_item(i) for i in items]}


@route("GET", "/api/library/personal-albums/{album}/items")
def album_items(request):
    ids = STATE.data["album_items"].get(request.params["album"])
    if ids is None:
        raise HttpError(error_response(404, "album_not_found", "Album not found."))
    return {"items": items_by_ids(ids)}


@route("POST", "/api/library/personal-albums")
def create_album(request):
    name = request.json().get("name")
    if not isinstance(name, str) or not name:
        raise HttpError(error_response(422, "invalid_name", "An album needs a name."))
    album = {"id": "al-" + secrets.token_hex(4), "name": name, "item_count": 0,
             "created_at": int(time.time()), "updated_at": int(time.time())}
    with STATE.lock:
        STATE.data["albums"].append(album)
        STATE.data["album_items"][album["id"]] = []
    return {"album": album}


@route("POST", "/api/library/personal-albums/{album}/items")
def add_album_item(request):
    album = request.params["album"]
    if album not in STATE.data["album_items"]:
        raise HttpError(error_response(404, "album_not_found", "Album not found."))
    item = item_by_id(request.json().get("item_id"))
    with STATE.lock:
        if item["id"] not in STATE.data["album_items"][album]:
            STATE.data["album_items"][album].append(item["id"])
    return {"ok": True}


@route("GET", "/api/library/people")
def people(request):
    return STATE.data["people"]


@route("GET", "/api/library/people/{person}/items")
def person_items(request):
    ids = STATE.data["person_items"].get(request.params["person"])
    if ids is None:
        raise HttpError(error_response(404, "person_not_found", "Person not found."))
    return {"items": items_by_ids(ids)}


@route("PATCH", "/api/library/people/{person}")
def update_person(request):
    body = request.json()
    for person in STATE.data["people"]["people"]:
        if person["id"] == request.params["person"]:
            if "name" in body:
                person["name"] = body["name"]
            if "pinned" in body:
                person["pinned"] = 1 if body["pinned"] else 0
            return {"ok": True}
    raise HttpError(error_response(404, "person_not_found", "Person not found."))


@route("POST", "/api/library/people/reindex")
def reindex(request):
    STATE.data["reindexed"] += 1
    return Response(202, b"")


@route("GET", "/api/library/recent-uploads")
def recent_uploads(request):
    limit = int(request.query_value("limit", "50"))
    items = [public_item(i) for i in STATE.data["items"] if i["kind"] != "folder"]
    return {"items": items[:limit]}


@route("GET", "/api/library/favorites")
def favorites(request):
    return {"item_ids": STATE.data["favorites"]}


@route("PUT", "/api/library/items/{item}/favorite")
def add_favorite(request):
    item = item_by_id(request.params["item"])
    with STATE.lock:
        if item["id"] not in STATE.data["favorites"]:
            STATE.data["favorites"].append(item["id"])
    return Response(204, b"")


@route("DELETE", "/api/library/items/{item}/favorite")
def remove_favorite(request):
    with STATE.lock:
        if request.params["item"] in STATE.data["favorites"]:
            STATE.data["favorites"].remove(request.params["item"])
    return Response(204, b"")


@route("PUT", "/api/library/preferences")
def preferences(request):
    body = request.json()
    keys = {"photos_sort", "photos_filter", "people_enabled", "people_mode"}
    with STATE.lock:
        STATE.data["preferences"].update({k: v for k, v in body.items() if k in keys})
    return Response(200, "ok", content_type="text/plain")


def in_box(cluster, request):
    """Whether a cluster lies in the request's box (with "map_clusters_in_box" set, the map answers
    only those, as the service does; otherwise every cluster, wherever the box is)."""
    if not STATE.data.get("map_clusters_in_box"):
        return True
    box = {side: float(request.query_value(side, "nan")) for side in ("north", "south", "east", "west")}
    return box["south"] <= cluster["latitude"] <= box["north"] and box["west"] <= cluster["longitude"] <= box["east"]


@route("GET", "/api/library/map")
def library_map(request):
    clusters = [{k: v for k, v in c.items() if k != "item_id"} | {"item": public_item(item_by_id(c["item_id"]))}
                for c in STATE.data["clusters"] if in_box(c, request)]
    return {"clusters": clusters}


# --- download links -----------------------------------------------------------------------------

def link_record(link):
    return {"id": link["id"], "url": STATE.origins["web"] + "/d/" + link["token"], "expires_at": link["expires_at"],
            "item_count": len(link["item_ids"]), "label": link["label"]}


def create_link(request, space_id):
    body = request.json()
    ids, label, expires_in, key = body.get("item_ids"), body.get("label"), body.get("expires_in"), body.get("client_key")
    if not isinstance(ids, list) or not ids or not isinstance(label, str) or not isinstance(expires_in, int) \
            or not isinstance(key, str):
        raise HttpError(error_response(422, "invalid_link", "The link request is incomplete."))
    for item_id in ids:
        item_by_id(item_id)
    with STATE.lock:
        existing = STATE.data["link_keys"].get(key)
        if existing:
            return link_record(existing)
        link = {"id": "ln-" + secrets.token_hex(4), "token": secrets.token_urlsafe(12), "item_ids": ids,
                "label": label, "expires_at": int(time.time()) + expires_in, "created_at": int(time.time()),
                "space_id": space_id, "revoked": 0, "client_key": key}
        STATE.data["links"].append(link)
        STATE.data["link_keys"][key] = link
    return link_record(link)


@route("POST", "/api/library/download-links")
def create_library_link(request):
    return create_link(request, None)


@route("POST", "/api/spaces/{space}/download-links")
def create_space_link(request):
    space_by_id(request.params["space"])
    return create_link(request, request.params["space"])


@route("GET", "/api/library/download-links")
def list_links(request):
    out = []
    for link in STATE.data["links"]:
        first = item_by_id(link["item_ids"][0])
        record = {"id": link["id"], "label": link["label"], "revoked": link["revoked"],
                  "created_at": link["created_at"], "expires_at": link["expires_at"],
                  "download_count": link.get("download_count", 0),
                  "item_count": len(link["item_ids"]), "first_name": first.get("name"),
                  "first_mime": first.get("mime")}
        if link["space_id"]:
            record["space_id"] = link["space_id"]
        out.append(record)
    return {"links": out}


def link_by_id(link_id):
    for link in STATE.data["links"]:
        if link["id"] == link_id:
            return link
    raise HttpError(error_response(404, "link_not_found", "Link not found."))


@route("POST", "/api/download-links/{link}/share-url")
def share_url(request):
    return link_record(link_by_id(request.params["link"]))


@route("DELETE", "/api/download-links/{link}")
def revoke_link(request):
    link_by_id(request.params["link"])["revoked"] = 1
    return {"ok": True}


# --- media host ---------------------------------------------------------------------------------

@route("GET", "/media/{name}", host="media", auth=False)
def media_file(request):
    return Response(200, b"media bytes of " + request.params["name"].encode(), content_type="application/octet-stream")
