"""Everything the stand-in server remembers, behind one lock.

Handler threads read and change it; the control API steers it from tests.
"""

import json
import os
import secrets
import threading
import time

# Requests kept for /__control/requests; benchmarks send many, tests few.
MAX_RECORDED_REQUESTS = 10000
RECORDED_BODY_BYTES = 4096


def now_ms():
    return int(time.time() * 1000)


def compact_json(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def sse_frame(value):
    return ("data: " + compact_json(value) + "\n\n").encode("utf-8")


class EventStream:
    """One open /api/events/stream answer: bytes queued for its handler thread.

    A pipe wakes the handler, so it can wait on the client's socket and on new
    bytes at the same time and notice a client that went away at once.
    """

    CLOSE = object()

    def __init__(self):
        self._pending = []
        self._lock = threading.Lock()
        self._released = False
        self.wake_fd, self._signal_fd = os.pipe()
        os.set_blocking(self.wake_fd, False)
        os.set_blocking(self._signal_fd, False)

    def send(self, chunk):
        self._queue(chunk)

    def close(self):
        self._queue(EventStream.CLOSE)

    def take(self):
        with self._lock:
            try:
                os.read(self.wake_fd, 4096)
            except BlockingIOError:
                pass
            items, self._pending = self._pending, []
        return items

    def release(self):
        # Under the lock: a sender holding this stream must never write into a
        # descriptor number that has since been reused.
        with self._lock:
            self._released = True
            os.close(self.wake_fd)
            os.close(self._signal_fd)

    def _queue(self, item):
        with self._lock:
            if self._released:
                return
            self._pending.append(item)
            try:
                os.write(self._signal_fd, b"x")
            except BlockingIOError:
                pass  # the pipe is full: a wake-up is pending anyway


class State:
    def __init__(self, username, password, data_dir):
        self.username = username
        self.password = password
        self.role = "admin"
        self.data_dir = data_dir
        self.lock = threading.Lock()
        self._tokens = {}
        self._streams = set()
        self._reset_locked()

    # --- whole-state reset -------------------------------------------------

    def reset(self):
        with self.lock:
            streams = list(self._streams)
            self._reset_locked()
        for s in streams:
            s.close()

    def _reset_locked(self):
        self._tokens.clear()
        self.overrides = []
        self.requests = []
        self.put_bytes_per_sec = 0
        self.put_stop_after = None
        self.audit_raw = None
        # Bumped on reset so that hanging requests give up their connection.
        self.generation = getattr(self, "generation", 0) + 1
        start = now_ms()
        self._audit = [
            {"timestampEpoch": start - 3600_000, "action": "SYSTEM",
             "message": "Sunucu başlatıldı", "username": "system"},
            {"timestampEpoch": start - 1800_000, "action": "LOGIN",
             "message": self.username + " giriş yaptı", "username": self.username},
            {"timestampEpoch": start - 600_000, "action": "UPLOAD",
             "message": "rapor.pdf yüklendi", "username": self.username},
        ]

    # --- sessions ----------------------------------------------------------

    def login(self, username, password):
        """Returns a fresh token, or None when the credentials are wrong."""
        if not (secrets.compare_digest(username.encode(), self.username.encode())
                and secrets.compare_digest(password.encode(), self.password.encode())):
            return None
        token = secrets.token_hex(16)
        with self.lock:
            self._tokens[token] = (self.username, self.role)
        self.add_audit("LOGIN", username + " giriş yaptı", username)
        return token

    def session(self, token):
        """(username, role) for a valid token, else None."""
        if not token:
            return None
        with self.lock:
            return self._tokens.get(token)

    def logout(self, token):
        with self.lock:
            who = self._tokens.pop(token, None) if token else None
        if who:
            self.add_audit("LOGOUT", who[0] + " çıkış yaptı", who[0])
        return who is not None

    # --- audit log and its live stream ------------------------------------

    def add_audit(self, action, message, username):
        entry = {"timestampEpoch": now_ms(), "action": action,
                 "message": message, "username": username}
        with self.lock:
            self._audit.append(entry)
            streams = list(self._streams)
        frame = sse_frame(entry)
        for s in streams:
            s.send(frame)

    def audit_body(self, limit):
        """The bytes /api/audit/logs answers with: newest entries first."""
        with self.lock:
            if self.audit_raw is not None:
                return self.audit_raw
            newest = list(reversed(self._audit[-limit:]))
        return compact_json(newest).encode("utf-8")

    def open_stream(self):
        stream = EventStream()
        with self.lock:
            self._streams.add(stream)
        return stream

    def drop_stream(self, stream):
        with self.lock:
            self._streams.discard(stream)
        stream.release()

    def broadcast(self, chunk):
        with self.lock:
            streams = list(self._streams)
        for s in streams:
            s.send(chunk)
        return len(streams)

    def close_streams(self):
        with self.lock:
            streams = list(self._streams)
        for s in streams:
            s.close()
        return len(streams)

    def open_stream_count(self):
        with self.lock:
            return len(self._streams)

    # --- canned answers ----------------------------------------------------

    def add_override(self, rule):
        with self.lock:
            self.overrides.insert(0, rule)  # newest rule wins

    def take_override(self, method, paths):
        """The rule for this request, if any; uses up one of its `times`.
        `paths` are the forms a rule's path may name the request by."""
        with self.lock:
            for rule in self.overrides:
                if rule.get("method") not in (None, "", method):
                    continue
                if rule.get("path") != "*" and rule.get("path") not in paths:
                    continue
                times = rule.get("times", -1)
                if times == 1:
                    self.overrides.remove(rule)
                elif times > 1:
                    rule["times"] = times - 1
                return dict(rule)
        return None

    # --- request log -------------------------------------------------------

    def record_request(self, method, path, headers):
        entry = {"method": method, "path": path, "headers": headers,
                 "bodySize": 0, "body": ""}
        with self.lock:
            self.requests.append(entry)
            if len(self.requests) > MAX_RECORDED_REQUESTS:
                del self.requests[: len(self.requests) - MAX_RECORDED_REQUESTS]
        return RequestRecord(self.lock, entry)

    def requests_json(self):
        with self.lock:
            return compact_json(self.requests).encode("utf-8")


class RequestRecord:
    """Counts a request's body into its log entry while it is being read."""

    def __init__(self, lock, entry):
        self._lock = lock
        self._entry = entry
        self._head = bytearray()

    def add_body(self, chunk):
        room = RECORDED_BODY_BYTES - len(self._head)
        if room > 0:
            self._head += chunk[:room]
        with self._lock:
            self._entry["bodySize"] += len(chunk)
            if room > 0:
                self._entry["body"] = self._head.decode("utf-8", "replace")
