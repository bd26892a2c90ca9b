#!/usr/bin/env python3
"""A stand-in for the Corvel Share service, for tests (Python standard library only).

Two HTTPS servers with a throwaway CA made per run by `openssl`:
  web host   https://127.0.0.1:<port>  the service page, sign-in page and the JSON API
  media host https://127.0.0.2:<port>  where originals are served from (cookies are matched by host,
                                       so the web host's session cookie never reaches it)
and a plain-HTTP control server on 127.0.0.1 through which a test scripts faults, seeds data and
reads the request log. On start it prints one JSON line to stdout:
  {"web": ..., "media": ..., "control": ..., "ca": "<path of the CA certificate in PEM>"}

Control calls (JSON bodies and replies):
  POST /control/reset             forget sessions, faults, the log and all data (then re-seed)
  POST /control/session           {"account"?, "max_age"?} -> {"cookie", "csrf", "account"}: a signed-in session
  POST /control/expire-sessions   every session ends (the next call sees 401 or the sign-in redirect)
  POST /control/faults            {"rules": [rule, ...]} appended to the fault list
  GET  /control/log               every request received, in order (see `Request log` below)
  GET  /control/state             the service's data;  POST /control/state {key: value} replaces keys
  POST /control/page              {"html": "..."} serves this text as the service page ("{csrf}" is replaced)
  GET  /control/held              the requests parked by "hold" and "hold_answer" rules: [{"name", "seq"}, ...]
  POST /control/release           {"seq"?, "name"?}: lets one parked request go on ({} releases all)

Fault rules are tried in order; the first that matches a request is used and its "times" (default 1,
-1 = always) counts down. Fields: "host" ("web" default, "media", "any"), "method", "path" (regular
expression matched against the whole path), "query" (one matched against the whole query string as
sent, "" for none), then what to do, in this order: "pace" ([n, s]: the body
is read n bytes at a time, s seconds apart; [n, s, m]: only its first m bytes so, the rest at once),
"early" (true: "delay", "hold" and "status" act before the body is read; 0.2 s after an early answer
the body is read and dropped, and the connection serves on),
"delay" (seconds before anything else), "hold" (a name: park the request until the control server
releases it or the stand-in is reset, however long that takes), "expire_sessions" (true: end every session, then go on), "drop" (read the request,
then close the connection without an answer), "redirect" (answer 302 to this URL; "web:/path" and
"media:/path" name the stand-in's own hosts), "cut" (true: the answer's headers announce the whole
body but only its first half is sent before the connection closes; the answer is the rule's own
"status", "body" and "headers" when it has a "status", else the normal one, its work done), "stream" (a 200 JSON body of this many bytes, sent a MiB at a time, with its
Content-Length unless "announce" is false; the bytes sent before the client hung up are kept in the
data as "streamed_bytes"), "status" with optional "body" (text, or JSON when not a string) and
"headers". A rule with none of drop/redirect/cut/stream/status falls through to normal handling;
there "hold_answer" (a name) parks the normal answer, made at once as the session then stands, until
the control server releases it.

Request log: {"seq", "host", "method", "path", "query", "target", "headers" (lower-case names), "body"
(text, UTF-8 with replacement), "body_length", "body_sha256", "fault" (index of the rule applied or null)}.

Extending: every module named routes_*.py next to this file (and any --routes FILE given) is imported
at start. Register handlers with @route(method, "/api/things/{id}", host="web", auth=True, csrf=None);
path parameters are single percent-decoded segments; csrf defaults to True for every method but GET
and HEAD. A handler gets a Request and returns a Response (or a dict/list, sent as JSON with 200).
Seed data with @on_reset functions that fill STATE; guard shared data with STATE.lock.
"""
import argparse
import base64
import hashlib
import http.server
import importlib.util
import json
import os
import re
import secrets
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

SESSION_COOKIE = "__Host-corvel_session"


class Response:
    def __init__(self, status=200, body=b"", headers=None, content_type=None):
        self.status = status
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"))
            content_type = content_type or "application/json"
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.body = body
        self.headers = list((headers or {}).items()) if isinstance(headers, dict) else list(headers or [])
        if content_type:
            self.headers.append(("Content-Type", content_type))


def json_response(value, status=200, headers=None):
    return Response(status, value, headers)


def error_response(status, code, message=None):
    detail = {"code": code}
    if message is not None:
        detail["message"] = message
    return Response(status, {"detail": detail})


class Request:
    def __init__(self, handler, host, method, path, query, body, params=None):
        self.handler = handler
        self.host = host
        self.method = method
        self.path = path
        self.query = query  # list of (name, value) in order
        self.raw_query = ""  # the query string as sent
        self.body = body
        self.params = params or {}
        self.headers = {k.lower(): v for k, v in handler.headers.items()}
        self.session = None  # the session record when signed in

    def json(self):
        try:
            value = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise HttpError(error_response(400, "bad_json", "The body is not JSON."))
        if not isinstance(value, dict):
            raise HttpError(error_response(400, "bad_json", "The body is not a JSON object."))
        return value

    def query_value(self, name, default=None):
        for key, value in self.query:
            if key == name:
                return value
        return default

    def cookie(self, name):
        header = self.headers.get("cookie", "")
        for part in header.split(";"):
            key, _, value = part.strip().partition("=")
            if key == name:
                return value
        return None


class LogBody:
    """A request body in the log, sent as its text (UTF-8 with replacement) when the log is read."""
    def __init__(self, data):
        self.data = data


def log_json(value):
    if isinstance(value, LogBody):
        return value.data.decode("utf-8", "replace")
    raise TypeError(f"{type(value).__name__} is not JSON")


class HttpError(Exception):
    def __init__(self, response):
        super().__init__(response.status)
        self.response = response


class State:
    """The service's data. Route modules keep their own keys in `data`."""

    def __init__(self):
        self.lock = threading.RLock()
        self.sessions = {}  # cookie value -> {"account", "csrf", "max_age"}
        self.faults = []
        self.log = []
        self.data = {}
        self.page_html = None
        self.origins = {}
        self.held = []  # {"name", "seq", "event"}: requests parked by a "hold" rule


STATE = State()
ROUTES = []
RESET_HOOKS = []


def route(method, pattern, host="web", auth=True, csrf=None):
    segments = pattern.strip("/").split("/") if pattern != "/" else []
    needs_csrf = csrf if csrf is not None else method not in ("GET", "HEAD")

    def register(fn):
        ROUTES.append({"method": method, "segments": segments, "host": host, "auth": auth,
                       "csrf": needs_csrf, "fn": fn})
        return fn
    return register


def on_reset(fn):
    RESET_HOOKS.append(fn)
    return fn


def reset_state():
    with STATE.lock:
        STATE.sessions.clear()
        STATE.faults.clear()
        STATE.log.clear()
        STATE.data.clear()
        STATE.page_html = None
        for parked in STATE.held:
            parked["event"].set()
        STATE.held.clear()
        for hook in RESET_HOOKS:
            hook(STATE)


def new_session(account="acct-1", max_age=86400):
    cookie = secrets.token_urlsafe(24)
    with STATE.lock:
        STATE.sessions[cookie] = {"account": account, "csrf": secrets.token_hex(16), "max_age": max_age}
    return cookie


def session_cookie_header(cookie, max_age):
    text = f"{SESSION_COOKIE}={cookie}; Path=/; Secure; HttpOnly; SameSite=Lax"
    if max_age is not None:
        text += f"; Max-Age={max_age}"
    return text


def match_route(host, method, raw_path):
    raw_segments = raw_path.strip("/").split("/") if raw_path != "/" else []
    path_known = False
    for r in ROUTES:
        if r["host"] not in (host, "any") or len(r["segments"]) != len(raw_segments):
            continue
        params = {}
        for pattern, raw in zip(r["segments"], raw_segments):
            if pattern.startswith("{") and pattern.endswith("}"):
                params[pattern[1:-1]] = urllib.parse.unquote(raw)
            elif pattern != raw:
                break
        else:
            path_known = True
            if r["method"] == method:
                return r, params
    return None, path_known


def resolve_target(text):
    for name in ("web", "media"):
        if text.startswith(name + ":"):
            return STATE.origins[name] + text[len(name) + 1:]
    return text


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    host_name = "web"
    # Headers and body go out in separate writes: with Nagle's algorithm the body would wait for the
    # client's delayed ACK of the headers (about 40 ms per answer on a kept-alive connection).
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_GET(self): self.dispatch()
    def do_POST(self): self.dispatch()
    def do_PUT(self): self.dispatch()
    def do_PATCH(self): self.dispatch()
    def do_DELETE(self): self.dispatch()
    def do_HEAD(self): self.dispatch()

    def read_body(self, pace=None):
        """The body (a bytearray) and its SHA-256. It is read into one buffer and hashed as it comes:
        once its last byte is in, a large body costs no more copies, allocations or hashing (slow on
        a busy machine) before the answer."""
        length = int(self.headers.get("Content-Length") or 0)
        step, pause = (int(pace[0]), float(pace[1])) if pace else (length, 0)
        paced = int(pace[2]) if pace and len(pace) > 2 else length
        body = bytearray(length)
        view = memoryview(body)
        digest = hashlib.sha256()
        taken = 0
        try:
            while taken < length:
                slow = taken < paced
                if pause and taken and slow:
                    time.sleep(pause)
                want = min(length - taken, step, paced - taken) if slow else length - taken
                count = self.rfile.readinto(view[taken:taken + want])
                if not count:
                    break
                digest.update(view[taken:taken + count])
                taken += count
        finally:
            view.release()
        del body[taken:]
        return body, digest.hexdigest()

    def dispatch(self):
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        request = Request(self, self.host_name, self.command, parsed.path, query, b"")
        request.raw_query = parsed.query
        with STATE.lock:
            fault_index, fault = self.take_fault(request)
        early = fault is not None and bool(fault.get("early"))
        body_sha256 = hashlib.sha256(b"").hexdigest()
        if early:
            # Acts before the body is read: the client may still be sending it.
            if fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if fault.get("hold"):
                self.park(fault["hold"], None)
            length = int(self.headers.get("Content-Length") or 0)
            if "status" in fault:
                self.send(Response(int(fault["status"]), fault.get("body", ""), fault.get("headers")))
                # The body is read and dropped as it comes (it may be far larger than the answer), a
                # moment later: the answer reaches the client while it is still sending.
                time.sleep(0.2)
                digest, taken = hashlib.sha256(), 0
                try:
                    while taken < length:
                        piece = self.rfile.read(min(length - taken, 1 << 20))
                        if not piece:
                            break
                        digest.update(piece)
                        taken += len(piece)
                except (ssl.SSLError, OSError):
                    pass
                dropped = (taken, digest.hexdigest())
            else:
                try:
                    request.body, body_sha256 = self.read_body()
                except (ssl.SSLError, OSError):
                    pass
                taken = len(request.body)
            if taken < length:
                self.close_connection = True
        else:
            request.body, body_sha256 = self.read_body(fault.get("pace") if fault is not None else None)
        body = request.body
        with STATE.lock:
            # The body's text is made when the log is read (see LogBody).
            entry = {"seq": len(STATE.log) + 1, "host": self.host_name, "method": self.command,
                     "path": parsed.path, "query": parsed.query, "target": self.path,
                     "headers": request.headers, "body": LogBody(body),
                     "body_length": len(body), "body_sha256": body_sha256,
                     "fault": fault_index}
            if early and "status" in fault:
                entry["body_length"], entry["body_sha256"] = dropped
            STATE.log.append(entry)
        if early and ("status" in fault or self.close_connection):
            return  # answered, or the client went away
        if fault is not None:
            if fault.get("delay") and not early:
                time.sleep(float(fault["delay"]))
            if fault.get("hold") and not early:
                self.park(fault["hold"], entry["seq"])
            if fault.get("expire_sessions"):
                with STATE.lock:
                    STATE.sessions.clear()
            if fault.get("drop"):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            if fault.get("redirect"):
                return self.send(Response(302, b"", {"Location": resolve_target(fault["redirect"])}))
            if fault.get("cut") and "status" in fault:
                return self.send(Response(int(fault["status"]), fault.get("body", ""), fault.get("headers")), cut=True)
            if fault.get("stream"):
                return self.send_stream(int(fault["stream"]), bool(fault.get("announce", True)))
            if "status" in fault:
                payload = fault.get("body", "")
                response = Response(int(fault["status"]), payload, fault.get("headers"))
                return self.send(response)
        try:
            response = self.handle_normally(request)
        except HttpError as error:
            response = error.response
        if fault is not None and fault.get("hold_answer"):
            self.park(fault["hold_answer"], entry["seq"])
        self.send(response, cut=fault is not None and bool(fault.get("cut")))

    def park(self, name, seq):
        """Waits until the control server releases this request, or a reset releases every one.

        No time limit: a held request that went on by itself would end what the test holds it for
        (a machine slow enough makes any limit too short). The server's threads end with it."""
        parked = {"name": str(name), "seq": seq, "event": threading.Event()}
        with STATE.lock:
            STATE.held.append(parked)
        parked["event"].wait()

    def take_fault(self, request):
        for index, rule in enumerate(STATE.faults):
            if rule.get("times", 1) == 0:
                continue
            if rule.get("host", "web") not in (request.host, "any"):
                continue
            if rule.get("method") and rule["method"] != request.method:
                continue
            if rule.get("path") and not re.fullmatch(rule["path"], request.path):
                continue
            if rule.get("query") is not None and not re.fullmatch(rule["query"], request.raw_query):
                continue
            if rule.get("times", 1) > 0:
                rule["times"] = rule.get("times", 1) - 1
            return index, rule
        return None, None

    def handle_normally(self, request):
        found, params = match_route(request.host, request.method, request.path)
        if found is None:
            if params:
                return error_response(405, "method_not_allowed", "Method not allowed.")
            return error_response(404, "not_found", "Not found.")
        request.params = params
        if found["auth"]:
            cookie = request.cookie(SESSION_COOKIE)
            with STATE.lock:
                session = STATE.sessions.get(cookie) if cookie else None
            if session is None:
                if request.path.startswith("/api/"):
                    return error_response(401, "not_authenticated", "Sign in to continue.")
                return Response(302, b"", {"Location": STATE.origins[request.host] + "/login"})
            request.session = dict(session, cookie=cookie)
            if found["csrf"] and request.headers.get("x-csrf-token") != session["csrf"]:
                return error_response(403, "csrf_failed", "The CSRF token is missing or wrong.")
        result = found["fn"](request)
        if isinstance(result, (dict, list)):
            result = json_response(result)
        if request.session is not None and 200 <= result.status < 300 and not any(
                k.lower() == "set-cookie" for k, _ in result.headers):
            # The service refreshes its session cookie on every signed-in answer.
            with STATE.lock:
                live = request.session["cookie"] in STATE.sessions
            if live:
                result.headers.append(("Set-Cookie", session_cookie_header(request.session["cookie"],
                                                                           request.session["max_age"])))
        return result

    def send(self, response, cut=False):
        """Sends the answer; `cut`: the headers announce the whole body, but only its first half goes
        out before the connection closes."""
        try:
            self.send_response(response.status)
            for key, value in response.headers:
                self.send_header(key, value)
            self.send_header("Content-Length", str(len(response.body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(response.body[:len(response.body) // 2] if cut else response.body)
            if cut:
                self.close_connection = True
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def send_stream(self, size, announce):
        """A 200 JSON body of `size` bytes ({"items":[0,0,...]}) written a MiB at a time, its length in
        the headers when `announce`, else delimited by the connection's end. The bytes the client took
        before it hung up are kept in the data as "streamed_bytes"."""
        head, tail = b'{"items":[', b"0]}"
        piece = b"0," * (1 << 19)
        self.close_connection = True
        sent = 0
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if announce:
                self.send_header("Content-Length", str(size))
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(head)
            sent = len(head)
            while sent < size - len(tail):
                chunk = piece[:size - len(tail) - sent]
                self.wfile.write(chunk)
                sent += len(chunk)
                with STATE.lock:
                    STATE.data["streamed_bytes"] = sent
            self.wfile.write(tail)
            sent += len(tail)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        with STATE.lock:
            STATE.data["streamed_bytes"] = sent


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, value, status=200):
        body = json.dumps(value, default=log_json).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with STATE.lock:
            if self.path == "/control/log":
                return self.reply(STATE.log)
            if self.path == "/control/held":
                return self.reply([{"name": p["name"], "seq": p["seq"]} for p in STATE.held])
            if self.path == "/control/state":
                return self.reply(STATE.data)
        self.reply({"error": "unknown"}, 404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = json.loads(raw) if raw else {}
        if self.path == "/control/reset":
            reset_state()
            return self.reply({})
        if self.path == "/control/session":
            account = body.get("account", "acct-1")
            cookie = new_session(account, body.get("max_age", 86400))
            with STATE.lock:
                csrf = STATE.sessions[cookie]["csrf"]
            return self.reply({"cookie": cookie, "csrf": csrf, "account": account})
        if self.path == "/control/expire-sessions":
            with STATE.lock:
                STATE.sessions.clear()
            return self.reply({})
        if self.path == "/control/faults":
            with STATE.lock:
                STATE.faults.extend(body.get("rules", []))
            return self.reply({"count": len(STATE.faults)})
        if self.path == "/control/state":
            with STATE.lock:
                STATE.data.update(body)
            return self.reply({})
        if self.path == "/control/release":
            # {"seq": n} releases that request, {"name": x} the oldest one held under that name,
            # {} every held request.
            with STATE.lock:
                chosen = [p for p in STATE.held
                          if ("seq" not in body or p["seq"] == body["seq"])
                          and ("name" not in body or p["name"] == body["name"])]
                if "seq" in body or "name" in body:
                    chosen = chosen[:1]
                for parked in chosen:
                    parked["event"].set()
                    STATE.held.remove(parked)
            return self.reply({"released": len(chosen)})
        if self.path == "/control/page":
            with STATE.lock:
                STATE.page_html = body.get("html")
            return self.reply({})
        self.reply({"error": "unknown"}, 404)


class TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


class ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quillfern stand-in test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=critical,CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    return context, os.path.join(folder, "ca.pem")


def load_route_modules(extra):
    here = os.path.dirname(os.path.abspath(__file__))
    files = sorted(os.path.join(here, n) for n in os.listdir(here) if n.startswith("routes_") and n.endswith(".py"))
    for path in files + list(extra):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="folder for the throwaway certificates")
    parser.add_argument("--routes", action="append", default=[], help="another route module to load")
    args = parser.parse_args()
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.modules.setdefault("corvel_standin", sys.modules[__name__])
    os.makedirs(args.dir, exist_ok=True)
    context, ca_path = make_certificates(args.dir)
    load_route_modules(args.routes)

    servers = {}
    for name, address in (("web", "127.0.0.1"), ("media", "127.0.0.2")):
        handler = type(f"{name.title()}Handler", (Handler,), {"host_name": name})
        server = TLSServer((address, 0), handler, context)
        servers[name] = server
        STATE.origins[name] = f"https://{address}:{server.server_address[1]}"
    control = ControlServer(("127.0.0.1", 0), ControlHandler)
    reset_state()
    for server in list(servers.values()) + [control]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"web": STATE.origins["web"], "media": STATE.origins["media"],
                      "control": f"http://127.0.0.1:{control.server_address[1]}", "ca": ca_path}), flush=True)
    try:
        # Ends when the test closes our standard input (or kills us).
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
