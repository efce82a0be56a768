#!/usr/bin/env python3
"""A loopback HTTP sink for the upload benchmark: it takes one request per
connection, reads its body and throws it away, then answers 200 with the
number of body bytes it read ({"read": N}).

It times the first leg of store-and-forward, receiving a form, with nothing
done to the bytes, so it has to read at least as fast as the Toolbox does:
each wake-up is one recv_into a reused 4 MiB buffer, and nothing is copied.

    python3 bench/uploads/form_sink.py      # prints "LISTEN <port>", serves until stopped
"""
import json
import socket
import sys
import threading

BUFFER = 4 << 20
MAX_HEAD = 64 << 10


def read_head(conn):
    """The request head as text and the body bytes read along with it; None
    when the client went away or the head is too large."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk or len(data) > MAX_HEAD:
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def answer(conn, status, value):
    body = json.dumps(value).encode() + b"\n"
    conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n%s" % (status, b"OK" if status == 200 else b"Error", len(body), body))


def serve(conn):
    with conn:
        head, rest = read_head(conn)
        if head is None:
            return
        headers = {}
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = headers.get("content-length", "")
        if not length.isdigit():
            answer(conn, 411, {"error": "a Content-Length is needed"})
            return
        if headers.get("expect", "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        left = int(length) - len(rest)
        buf = memoryview(bytearray(BUFFER))
        while left > 0:
            n = conn.recv_into(buf, min(BUFFER, left))
            if n == 0:
                return
            left -= n
        answer(conn, 200, {"read": int(length)})


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(f"LISTEN {listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
