"""The control API under /__control/: tests steer the stand-in with it.

No authentication: the stand-in only ever listens where tests run it.
"""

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
    "method": str, "path": str, "status": int, "body": str, "contentType": str,
    "hang": bool, "drop": bool, "delayMs": int, "times": int,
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
    state.add_override(dict(args))
    return {"ok": True}


def push(state, args):
    if "raw" in args and isinstance(args["raw"], str):
        chunk = args["raw"].encode("utf-8")
    elif "event" in args:
        chunk = sse_frame(args["event"])
    else:
        raise ControlError("push needs \"raw\" (text) or \"event\"")
    return {"ok": True, "streams": state.broadcast(chunk)}


def close_streams(state, args):
    return {"ok": True, "closed": state.close_streams()}


def streams(state, args):
    return {"open": state.open_stream_count()}


def requests(state, args):
    return state.requests_json()


def slow_put(state, args):
    rate = args.get("bytesPerSec", 0)
    if type(rate) is not int or rate < 0:
        raise ControlError("bytesPerSec must be a whole number, 0 for full speed")
    with state.lock:
        state.put_bytes_per_sec = rate
    return {"ok": True}


def audit(state, args):
    raw = args.get("raw")
    if raw is not None and not isinstance(raw, str):
        raise ControlError("raw must be text, or null for the normal list")
    with state.lock:
        state.audit_raw = None if raw is None else raw.encode("utf-8")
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
