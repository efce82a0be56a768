#!/usr/bin/env python3
"""Uploads on a link shaped to 100 Mbit/s, the Toolbox against curl over the
same link.

    python3 bench/uploads/shaped_bench.py [path/to/quillfen-toolbox] [--rounds N]

Loopback moves a gigabyte in half a second; a user's link does not. As root,
the script runs itself again inside a private network namespace
(`unshare -n`), brings its loopback up and puts nginx's WebDAV port, and
only that port, into an htb class of 100 Mbit/s. The Toolbox's panel stays
unshaped, as the browser-to-panel leg is on a real desktop. Timed, in the
same run:

  1. one 200 MiB file through "/api/upload-local" against curl -T;
  2. the same file as a form to "/api/upload" (curl -F to the panel, which
     then puts it to the server) against curl -T straight to the server;
  3. 500 files of 64 KiB (one folder) through "/api/upload-local" against one
     curl process putting them over one keep-alive connection.

Each case runs --rounds times (default 2), the Toolbox and curl taking
turns; the fastest round of each side counts. Every Toolbox upload must
succeed and land whole. Without root, `unshare` or `tc` the rows say
"not run" and why.
"""

import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
from bench_common import BenchError, bench_workspace, binary_from_args, start_nginx, start_toolbox  # noqa: E402
from bench_table import Row, Target, run_script  # noqa: E402
from upload_bench import (DAV_MODULE, WEBDAV, check_answer, empty_share, run, take_rounds, timed,  # noqa: E402
                          upload_local, write_curl_config, write_file, write_small_files)

MiB = 1 << 20
BIG = 200 * MiB
SMALL_FILES = 500
SMALL_SIZE = 64 << 10
RATE = "100mbit"
INSIDE = "--in-shaped-namespace"

PLAN = [
    Row("shaped.big", "100 Mbit/s: upload by path, 1 × 200 MiB", "{:.2f} s", reference="curl (shaped)",
        target=Target("<=", 1.05, on="ratio", text="<= 1.05× curl")),
    Row("shaped.form", '100 Mbit/s: upload form, 200 MiB to "/api/upload"', "{:.2f} s", reference="curl (shaped)",
        target=Target("<=", 1.10, on="ratio", text="<= 1.10× curl")),
    Row("shaped.small", f"100 Mbit/s: upload by path, {SMALL_FILES} × 64 KiB", "{:.2f} s",
        reference="curl (shaped)", target=Target("<=", 1.05, on="ratio", text="<= 1.05× curl")),
]

REFERENCES = {
    "curl (shaped)": "curl PUT of the same bytes to the same nginx WebDAV share over the same 100 Mbit/s "
                     "link (the small files: one curl process, one keep-alive connection); fastest of the "
                     "rounds on each side",
}


def why_not_shaped():
    """Why the shaped link cannot be built here, or None."""
    if os.geteuid() != 0:
        return "needs root for a private network namespace and tc"
    for tool in ("unshare", "tc", "ip"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    return None


def shape(port):
    """Loopback up; the server's port, both ways, in an htb class of RATE."""
    cmds = [
        ["ip", "link", "set", "lo", "up"],
        ["tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10"],
        ["tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "20gbit"],
        ["tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", RATE],
    ]
    for field in ("dport", "sport"):
        cmds.append(["tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
                     "match", "ip", field, str(port), "0xffff", "flowid", "1:20"])
    for cmd in cmds:
        run(cmd)


def measure(args, results):
    rounds = take_rounds(args, 2)
    if INSIDE not in args:
        reason = why_not_shaped()
        if reason:
            raise BenchError(reason)
        # Again, inside a network namespace of its own; its rows reach the
        # same standard output.
        # That run reports every row (or why not) and prints the table itself.
        cmd = ["unshare", "-n", sys.executable, "-B", os.path.abspath(__file__), *sys.argv[1:], INSIDE]
        status = subprocess.call(cmd)
        sys.stdout.flush()
        os._exit(status)
    args.remove(INSIDE)
    binary = binary_from_args(args)
    if not shutil.which("curl"):
        raise BenchError("curl is not installed")
    if not os.path.exists(DAV_MODULE):
        raise BenchError("nginx's WebDAV module is missing (Debian package nginx-extras)")

    with bench_workspace("qf-shaped-bench-") as (work, procs):
        run(["ip", "link", "set", "lo", "up"])
        share = os.path.join(work, "share")
        os.makedirs(share)
        print("preparing files ...", file=sys.stderr)
        big = os.path.join(work, "big.bin")
        write_file(big, BIG, 1)
        small_dir = os.path.join(work, "small")
        small = write_small_files(small_dir, SMALL_FILES, SMALL_SIZE)

        nginx, port = start_nginx(os.path.join(work, "nginx"), WEBDAV.format(share=share),
                                  workers=1, modules=[DAV_MODULE])
        procs.append(nginx)
        shape(port)
        base = f"http://127.0.0.1:{port}"
        home = os.path.join(work, "home")
        os.makedirs(home)
        toolbox_log = os.path.join(work, "toolbox.log")
        toolbox, panel, key = start_toolbox(binary, home, toolbox_log, QUILLFEN_SERVER_URL=base, TMPDIR=work)
        procs.append(toolbox)

        def fresh_start():
            empty_share(share)

        def same_bytes(rel, local):
            path = os.path.join(share, rel)
            if not os.path.exists(path) or os.path.getsize(path) != os.path.getsize(local):
                raise BenchError(f"{rel} did not land whole")
            with open(path, "rb") as a, open(local, "rb") as b:
                while True:
                    x, y = a.read(MiB), b.read(MiB)
                    if x != y:
                        raise BenchError(f"{rel} landed with other bytes")
                    if not x:
                        return

        curl_small_cfg = os.path.join(work, "curl-small.cfg")
        write_curl_config(curl_small_cfg, small, base)

        def curl_big():
            fresh_start()
            c, _ = timed(lambda: run(["curl", "-sS", "--fail", "-T", big, f"{base}/curl/big.bin"]))
            same_bytes("curl/big.bin", big)
            return c

        def big_by_path():
            fresh_start()
            t, answer = timed(lambda: upload_local(panel, key, [big], "tb"))
            check_answer(answer, 1, toolbox_log)
            same_bytes("tb/big.bin", big)
            return t, curl_big()

        def form():
            fresh_start()
            t, out = timed(lambda: run(["curl", "-sS", "--fail", "-H", f"X-Tray-Api-Key: {key}",
                                        "-F", f"file=@{big}", f"{panel}/api/upload"]))
            check_answer(json.loads(out), 1, toolbox_log)
            same_bytes("big.bin", big)
            return t, curl_big()

        def small_by_path():
            fresh_start()
            t, answer = timed(lambda: upload_local(panel, key, [small_dir], "tb"))
            check_answer(answer, SMALL_FILES, toolbox_log)
            fresh_start()
            c, _ = timed(lambda: run(["curl", "-sS", "--fail", "-K", curl_small_cfg]))
            if len(os.listdir(os.path.join(share, "curl-small"))) != SMALL_FILES:
                raise BenchError("curl did not put all small files")
            return t, c

        cases = [("shaped.big", big_by_path), ("shaped.form", form), ("shaped.small", small_by_path)]
        best, failed = {}, set()
        for r in range(rounds):
            print(f"round {r + 1} of {rounds} ...", file=sys.stderr)
            for name, case in cases:
                if name in failed:
                    continue
                try:
                    tool_s, curl_s = case()
                except BenchError as e:  # the other cases still run
                    print(f"{name}: {e}", file=sys.stderr)
                    failed.add(name)
                    results.not_run(name, str(e))
                    continue
                print(f"{name}: Toolbox {tool_s:.2f} s, curl {curl_s:.2f} s", file=sys.stderr)
                b = best.setdefault(name, [float("inf"), float("inf")])
                b[0], b[1] = min(b[0], tool_s), min(b[1], curl_s)
        for name, (tool_s, curl_s) in best.items():
            if name not in failed:
                results.record(name, tool_s, curl_s)


if __name__ == "__main__":
    run_script(PLAN, measure, REFERENCES)
