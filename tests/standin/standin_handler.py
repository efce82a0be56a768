"""The stand-in's request handler: the server API the Toolbox uses, uploads
into the data folder, and the hooks through which tests bend answers."""

import json
import os
import select
import socket
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, unquote, unquote_to_bytes, urlsplit

import standin_control
from standin_state import EventStream
from standin_wire import BodyError, Pace, body_chunks, drain_or_closed

JSON_TYPE = "application/json; charset=utf-8"
# Bodies of API calls (not uploads) are read whole; pushes of long lines need room.
MAX_API_BODY = 64 * 1024 * 1024
DEFAULT_AUDIT_LIMIT = 50

HOME_PAGE = """<!doctype html>
<html lang="tr"><head><meta charset="utf-8"><title>Quillfen</title></head>
<body><h1>Quillfen</h1><p>Yerel deneme sunucusu.</p></body></html>
""".encode("utf-8")


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuillfenStandIn/1"

    @property
    def state(self):
        return self.server.state

    def setup(self):
        super().setup()
        # Small event frames must leave at once, not wait for an earlier ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        if not self.server.quiet:
            super().log_message(fmt, *args)

    # --- dispatch ----------------------------------------------------------

    def dispatch(self):
        url = urlsplit(self.path)
        self.record = None  # one handler serves every request of a connection
        if url.path.startswith("/__control/"):
            body = self.read_small_body()
            if body is not None:
                standin_control.handle(self, url.path[len("/__control/"):], body)
            return
        self.record = self.state.record_request(
            self.command, self.path, self.header_map())
        # A rule may name the path as sent, with its query, or percent-decoded.
        rule = self.state.take_override(
            self.command, (url.path, self.path, unquote(url.path, errors="surrogateescape")))
        if rule and self.apply_override(rule):
            return
        if self.command == "PUT":
            self.put_file(url.path)
            return
        body = self.read_small_body()
        if body is not None:
            self.route(url, body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = dispatch

    def route(self, url, body):
        routes = {
            "/api/login": ("POST", self.login),
            "/api/auth/login": ("POST", self.login),
            "/api/logout": ("POST", self.logout),
            "/api/auth/status": ("GET", self.auth_status),
            "/api/audit/logs": ("GET", self.audit_logs),
            "/api/events/stream": ("GET", self.event_stream),
        }
        if url.path in routes:
            method, action = routes[url.path]
            if self.command != method:
                self.reply_json(405, {"error": "Yöntem desteklenmiyor"})
            else:
                action(url, body)
        elif url.path == "/" and self.command in ("GET", "HEAD"):
            self.reply(200, HOME_PAGE, "text/html; charset=utf-8")
        else:
            self.reply_json(404, {"error": "Bulunamadı"})

    def apply_override(self, rule):
        """Answers as the rule says; False when the rule only delays."""
        if rule.get("delayMs"):
            time.sleep(rule["delayMs"] / 1000.0)
        if rule.get("hang"):
            self.hang()
            return True
        if rule.get("drop"):
            self.close_connection = True  # no answer at all: the client sees the line go dead
            return True
        if rule.get("status") is None:
            return False
        if self.read_small_body(limit=None) is None:
            return True
        if rule.get("endless"):
            self.reply_endless(rule["status"], rule["body"], rule.get("contentType", JSON_TYPE))
            return True
        self.reply(rule["status"], rule["body"], rule.get("contentType", JSON_TYPE))
        return True

    def reply_endless(self, status, piece, content_type):
        """Sends `piece` again and again as one chunked body that never ends,
        as a broken proxy or an address that names a large download would,
        until the client goes away, the test state is reset or the server stops."""
        self.close_connection = True
        block = piece * max(1, 65536 // len(piece))
        frame = b"%x\r\n%s\r\n" % (len(block), block)
        generation = self.state.generation
        try:
            self.send_response(status)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while not self.server.stopping.is_set() and self.state.generation == generation:
                self.wfile.write(frame)
        except OSError:
            pass  # the client hung up, as it should

    # --- the server API ----------------------------------------------------

    def login(self, url, body):
        try:
            creds = json.loads(body.decode("utf-8"))
            username, password = creds["username"], creds["password"]
            if not isinstance(username, str) or not isinstance(password, str):
                raise TypeError
        except (ValueError, KeyError, TypeError):
            self.reply_json(400, {"error": "Geçersiz istek"})
            return
        token = self.state.login(username, password)
        if token is None:
            self.reply_json(401, {"error": "Geçersiz kullanıcı adı veya şifre"})
            return
        self.reply_json(200, {"status": "ok", "token": token,
                              "username": self.state.username, "role": self.state.role})

    def logout(self, url, body):
        for token in self.candidate_tokens():
            self.state.logout(token)
        self.reply_json(200, {"status": "ok"})

    def auth_status(self, url, body):
        who = self.session()
        if who is None:
            self.reply_json(401, {"authenticated": False})
        else:
            self.reply_json(200, {"authenticated": True, "username": who[0], "role": who[1]})

    def audit_logs(self, url, body):
        if self.require_session() is None:
            return
        limit = DEFAULT_AUDIT_LIMIT
        values = parse_qs(url.query).get("limit")
        if values and values[0].isdigit() and int(values[0]) > 0:
            limit = int(values[0])
        self.reply(200, self.state.audit_body(limit), JSON_TYPE)

    def event_stream(self, url, body):
        if self.require_session() is None:
            return
        # Registered before the headers go out: whatever a test pushes after
        # seeing the stream open reaches it.
        stream = self.state.open_stream()
        self.close_connection = True
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.pump_stream(stream)
        except OSError:
            pass  # the client went away mid-write
        finally:
            self.state.drop_stream(stream)

    def pump_stream(self, stream):
        sock = self.connection
        while not self.server.stopping.is_set():
            ready, _, _ = select.select([sock, stream.wake_fd], [], [], 0.5)
            if sock in ready and drain_or_closed(sock):
                return
            if stream.wake_fd not in ready:
                continue
            for item in stream.take():
                if item is EventStream.CLOSE:
                    self.wfile.write(b"0\r\n\r\n")
                    return
                if item:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(item), item))

    # --- uploads -----------------------------------------------------------

    def put_file(self, raw_path):
        who = self.session()
        segments = share_segments(raw_path)
        if who is None or not segments:
            if self.read_small_body(limit=None) is None:
                return
            if who is None:
                self.reply_json(401, {"error": "Oturum gerekli"})
            else:
                self.reply_json(400, {"error": "Geçersiz yol"})
            return
        target = os.path.join(self.state.data_dir, *segments)
        parent = os.path.dirname(target)
        try:
            os.makedirs(parent, exist_ok=True)
        except OSError:
            parent = None
        if parent is None or os.path.isdir(target):
            if self.read_small_body(limit=None) is not None:
                self.reply_json(409, {"error": "Hedef bir klasör"})
            return
        rate = self.state.put_bytes_per_sec
        if rate > 0:
            # A small receive buffer keeps the kernel from swallowing megabytes
            # at once, so the sender's progress follows our slow reading.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                       max(8192, min(rate // 4, 1 << 20)))
        # Stored the way many WebDAV servers store a PUT: the target is
        # truncated when the request starts and every piece is written the
        # moment it arrives. A body cut off half-way leaves a cut-off file
        # under the real name, replacing what was there, so a client that
        # ever starts a put it may not finish shows in the share.
        try:
            out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        except OSError as err:
            self.fail_body(err, 500)
            return
        stop_after = self.state.put_stop_after
        taken = 0
        if stop_after == 0:
            os.close(out)
            self.stop_reading()
            return
        try:
            for chunk in body_chunks(self.rfile, self.headers, Pace(rate) if rate > 0 else None,
                                     limit=stop_after):
                write_all(out, chunk)
                self.record.add_body(chunk)
                taken += len(chunk)
                if stop_after is not None and taken >= stop_after:
                    self.stop_reading()
                    return
        except (BodyError, OSError) as err:
            self.fail_body(err, 400 if isinstance(err, BodyError) else 500)
            return
        finally:
            os.close(out)
        self.state.add_audit("UPLOAD", "/".join(segments) + " yüklendi", who[0])
        self.reply_json(201, {"status": "ok", "path": "/".join(segments)})

    # --- helpers -----------------------------------------------------------

    def read_small_body(self, limit=MAX_API_BODY):
        """The whole body (or b"" once drained when limit is None); None after
        an error answer, with the connection marked for closing."""
        parts, size = [], 0
        try:
            for chunk in body_chunks(self.rfile, self.headers):
                size += len(chunk)
                if self.record:
                    self.record.add_body(chunk)
                if limit is None:
                    continue
                if size > limit:
                    raise BodyError("body too large")
                parts.append(chunk)
        except (BodyError, OSError) as err:
            self.fail_body(err)
            return None
        return b"".join(parts)

    def fail_body(self, err, status=400):
        """Answers once a body could not be taken; the rest of it may still be
        on the wire, so the connection is closed."""
        self.close_connection = True
        try:
            self.reply_json(status, {"error": "İstek gövdesi alınamadı: %s" % err},
                            [("Connection", "close")])
        except OSError:
            pass

    def hang(self):
        """Holds the request without answering until the client leaves, the
        test state is reset or the server stops."""
        self.close_connection = True
        generation = self.state.generation
        sock = self.connection
        while not self.server.stopping.is_set() and self.state.generation == generation:
            ready, _, _ = select.select([sock], [], [], 0.2)
            if ready and drain_or_closed(sock):
                return

    def stop_reading(self):
        """Reads nothing more and never answers, as a server that stopped
        taking the body would, until the client leaves, the test state is
        reset or the server stops."""
        self.close_connection = True
        generation = self.state.generation
        poller = select.poll()
        poller.register(self.connection, select.POLLRDHUP)
        while not self.server.stopping.is_set() and self.state.generation == generation:
            if poller.poll(200):
                return

    def candidate_tokens(self):
        auth = self.headers.get("Authorization", "")
        if auth[:7].lower() == "bearer " and auth[7:].strip():
            yield auth[7:].strip()
        for header in self.headers.get_all("Cookie") or []:
            for part in header.split(";"):
                name, _, value = part.strip().partition("=")
                if name == "quillfen_token" and value:
                    yield value

    def session(self):
        for token in self.candidate_tokens():
            who = self.state.session(token)
            if who:
                return who
        return None

    def require_session(self):
        who = self.session()
        if who is None:
            self.reply_json(401, {"error": "Oturum gerekli"})
        return who

    def header_map(self):
        merged = {}
        for name, value in self.headers.items():
            merged[name] = merged[name] + ", " + value if name in merged else value
        return merged

    def reply_json(self, status, value, extra_headers=()):
        self.reply(status, json_bytes(value), JSON_TYPE, extra_headers)

    def reply(self, status, body, content_type, extra_headers=()):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def share_segments(raw_path):
    """The percent-decoded segments of a share path; None when one of them
    could leave the share or is not a plain name."""
    segments = []
    for raw in raw_path.split("/"):
        if raw == "":
            continue
        name = os.fsdecode(unquote_to_bytes(raw))
        if name in (".", "..") or "/" in name or "\0" in name:
            return None
        segments.append(name)
    return segments or None
