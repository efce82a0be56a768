"""The control API under /__control/: tests steer the stand-in with it.

No authentication: the stand-in only ever listens where tests run it.
"""

import base64
import binascii
import json

from standin_state import sse_frame


class ControlError(Exception):
    pass


def handle(handler, name, body):
    action = ACTIONS.get((handler.command, name))
    if action is None:
        handler.reply_json(404, {"error": "unknown control action %s %s" % (handler.command, name)})
        return
    try:
        args = json.loads(body.decode("utf-8")) if body.strip() else {}
        if not isinstance(args, dict):
            raise ControlError("the body must be a JSON object")
        answer = action(handler.state, args)
    except (ValueError, ControlError) as err:
        handler.reply_json(400, {"error": str(err)})
        return
    if isinstance(answer, bytes):
        handler.reply(200, answer, "application/json; charset=utf-8")
    else:
        handler.reply_json(200, answer)


def reset(state, args):
    state.reset()
    return {"ok": True}


OVERRIDE_FIELDS = {
    "method": str, "path": str, "status": int, "body": str, "bodyBase64": str, "contentType": str,
    "hang": bool, "drop": bool, "delayMs": int, "times": int, "endless": bool,
}


def override(state, args):
    for key, value in args.items():
        kind = OVERRIDE_FIELDS.get(key)
        if kind is None:
            raise ControlError("unknown override field %r" % key)
        if value is not None and (type(value) is not kind):
            raise ControlError("override field %r must be %s" % (key, kind.__name__))
    path = args.get("path") or ""
    if not (path.startswith("/") or path == "*"):
        raise ControlError("override needs a path starting with /, or * for every path")
    status = args.get("status")
    if status is not None and not 100 <= status <= 599:
        raise ControlError("status out of range")
    if args.get("times", -1) == 0:
        raise ControlError("times must be positive or -1")
    rule = dict(args)
    rule["body"] = raw_bytes(args, "body") or b""
    if args.get("endless") and (status is None or not rule["body"]):
        raise ControlError("an endless answer needs a status and a body to repeat")
    state.add_override(rule)
    return {"ok": True}


def raw_bytes(args, name):
    """The bytes given as text in `name`, or base64 in `name + "Base64"` (for
    bytes that are not UTF-8); None when neither is there."""
    text, coded = args.get(name), args.get(name + "Base64")
    if isinstance(coded, str):
        try:
            return base64.b64decode(coded, validate=True)
        except binascii.Error as err:
            raise ControlError("%sBase64: %s" % (name, err)) from None
    if isinstance(text, str):
        return text.encode("utf-8")
    if text is not None or coded is not None:
        raise ControlError("%s must be text" % name)
    return None


def push(state, args):
    chunk = raw_bytes(args, "raw")
    if chunk is None and "event" in args:
        chunk = sse_frame(args["event"])
    if chunk is None:
        raise ControlError("push needs \"raw\", \"rawBase64\" or \"event\"")
    return {"ok": True, "streams": state.broadcast(chunk)}


def close_streams(state, args):
    return {"ok": True, "closed": state.close_streams()}


def streams(state, args):
    return {"open": state.open_stream_count()}


def requests(state, args):
    return state.requests_json()


def slow_put(state, args):
    """Throttles every later PUT: its body read at bytesPerSec (0: full
    speed), and with stopAfter, no more read after that many bytes; the
    request is then held unanswered until the client gives up."""
    rate = args.get("bytesPerSec", 0)
    if type(rate) is not int or rate < 0:
        raise ControlError("bytesPerSec must be a whole number, 0 for full speed")
    stop_after = args.get("stopAfter")
    if stop_after is not None and (type(stop_after) is not int or stop_after < 0):
        raise ControlError("stopAfter must be a whole number of bytes, or null to read everything")
    with state.lock:
        state.put_bytes_per_sec = rate
        state.put_stop_after = stop_after
    return {"ok": True}


def audit(state, args):
    raw = raw_bytes(args, "raw")  # None: back to the normal list
    with state.lock:
        state.audit_raw = raw
    return {"ok": True}


ACTIONS = {
    ("POST", "reset"): reset,
    ("POST", "override"): override,
    ("POST", "push"): push,
    ("POST", "close-streams"): close_streams,
    ("GET", "streams"): streams,
    ("GET", "requests"): requests,
    ("POST", "slow-put"): slow_put,
    ("POST", "audit"): audit,
}
