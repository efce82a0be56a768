#!/usr/bin/env python3
"""Upload throughput and memory of the Toolbox against curl, on loopback.

Run it after a build (scripts/build.sh, or any build folder):

    python3 bench/uploads/upload_bench.py [path/to/quillfen-toolbox] [--rounds N]

It starts nginx's WebDAV module on a free loopback port and the Toolbox in
headless mode pointed at it, then times, in the same run:

  1. one file of 1 GiB through "/api/upload-local" against curl putting it
     (curl -T);
  2. 2000 files of 4 KiB (one folder) through "/api/upload-local" against one
     curl process putting the same files over one keep-alive connection;
  3. 512 MiB sent as a multipart form to "/api/upload" (curl -F, which waits
     for the Toolbox to have put the file). The Toolbox stores the form whole
     before it puts the file, so the reference is the sum of the two legs:
     curl posting the same form to a loopback sink that reads and discards
     it (form_sink.py), plus curl putting the file directly. A second row
     compares with the direct put alone, to show what storing first costs.

--only big|small|form runs one case (the other rows then say "not run").
Each case runs --rounds times (default 3), the Toolbox and curl taking
turns, each timed transfer starting from an empty share after a sync; the
fastest round of each counts, with the Toolbox's peak resident
memory (VmHWM, reset before each round; the highest of the rounds). Needs
nginx-extras and curl (scripts/setup.sh installs both) and about 4 GiB of
free space in the temporary folder. Nothing leaves loopback.
"""

import http.client
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench_common import (BenchError, bench_workspace, binary_from_args, peak_rss_mib, reset_peak_rss,  # noqa: E402
                          start_nginx, start_toolbox)
from bench_table import Row, Target, run_script  # noqa: E402

MiB = 1 << 20
GiB = 1 << 30
SMALL_FILES = 2000

PLAN = [
    Row("uploads.big", "upload by path, 1 × 1 GiB", "{:.2f} s", reference="curl",
        target=Target("<=", 1.10, on="ratio", text="<= 1.10× curl")),
    Row("uploads.big_peak", "  peak resident memory", "{:.1f} MiB", target=Target("<=", 40, text="<= 40 MiB")),
    Row("uploads.small", f"upload by path, {SMALL_FILES} × 4 KiB", "{:.2f} s", reference="curl",
        target=Target("<=", 1.5, on="ratio", text="<= 1.5× curl")),
    Row("uploads.small_peak", "  peak resident memory", "{:.1f} MiB", target=Target("<=", 40, text="<= 40 MiB")),
    Row("uploads.form", 'upload form, 512 MiB to "/api/upload"', "{:.2f} s", reference="sink + curl",
        target=Target("<=", 1.10, on="ratio", text="<= 1.10× (sink + curl)")),
    Row("uploads.form_put", "  the same against the put alone", "{:.2f} s", reference="curl"),
    Row("uploads.form_peak", "  peak resident memory", "{:.1f} MiB", target=Target("<=", 72, text="<= 72 MiB")),
]

REFERENCES = {
    "curl": "curl PUT of the same bytes to the same nginx WebDAV share (the small files: one curl "
            "process, one keep-alive connection); fastest of the rounds on each side",
    "sink + curl": "curl posting the same form to a loopback sink that reads and discards it "
                   "(bench/uploads/form_sink.py), plus curl PUT of the file to the nginx WebDAV share; "
                   "fastest of the rounds of each",
}
SINK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "form_sink.py")

WEBDAV = """    root {share};
    location / {{
      client_max_body_size 0;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      create_full_put_path on;
    }}"""
DAV_MODULE = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"


def write_file(path, size, seed):
    block = (bytes([seed % 251]) + os.urandom(MiB - 1)) if size >= MiB else os.urandom(size)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def upload_local(panel, key, paths, target):
    host, port = panel.rsplit("/", 1)[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=600)
    body = json.dumps({"paths": paths, "targetPath": target})
    conn.request("POST", "/api/upload-local", body,
                 {"X-Tray-Api-Key": key, "Content-Type": "application/json"})
    resp = conn.getresponse()
    answer = json.loads(resp.read())
    if resp.status != 200:
        raise BenchError(f"upload-local answered {resp.status}: {answer}")
    return answer


def check_answer(answer, count, log_path):
    """A Toolbox answer that says every file was put, or the first error it
    gives (the form's answer gives none: then the last line of its log)."""
    if answer.get("count") != count:
        errors = [r["error"] for r in answer.get("results", []) if not r.get("ok") and r.get("error")]
        if not errors:
            with open(log_path, errors="replace") as f:
                errors = [line.strip() for line in f if line.strip()][-1:] or ["no reason given"]
        raise BenchError(f"the Toolbox put {answer.get('count')} of {count} files; first error: {errors[0]}")


def timed(fn):
    start = time.monotonic()
    result = fn()
    return time.monotonic() - start, result


def run(cmd):
    """Runs cmd; returns its standard output."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise BenchError(f"{cmd[0]} failed ({r.returncode}): {r.stderr.strip()[-300:]}")
    return r.stdout


def take_rounds(args, default):
    """Removes "--rounds N" from args; N, or default without it."""
    if "--rounds" not in args:
        return default
    i = args.index("--rounds")
    rounds = int(args[i + 1])
    del args[i:i + 2]
    return rounds


def write_small_files(folder, count, size):
    """count files of size random bytes in a new folder; their paths."""
    os.makedirs(folder)
    paths = []
    for i in range(count):
        p = os.path.join(folder, f"f{i:04d}")
        with open(p, "wb") as f:
            f.write(os.urandom(size))
        paths.append(p)
    return paths


def write_curl_config(path, files, base):
    """A curl config that puts each file to base/curl-small/<name> over one connection."""
    with open(path, "w") as f:
        for p in files:
            f.write(f'upload-file = "{p}"\nurl = "{base}/curl-small/{os.path.basename(p)}"\n')


def empty_share(share):
    # Each timed transfer starts from an empty share and no dirty pages
    # waiting for the disk: otherwise whichever side runs second pays for
    # the writeback of the first (the Toolbox's form path writes twice the
    # bytes, its spill file and the share). The form lands as a file at the
    # top, which rmtree would leave: the next round would then time nginx
    # replacing it.
    for entry in os.listdir(share):
        path = os.path.join(share, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    os.sync()


def measure(args, results):
    rounds = take_rounds(args, 3)
    only = None
    if "--only" in args:
        i = args.index("--only")
        if i + 1 >= len(args) or args[i + 1] not in ("big", "small", "form"):
            raise BenchError("--only takes big, small or form")
        only = "uploads." + args[i + 1]
        del args[i:i + 2]
    binary = binary_from_args(args)
    if not shutil.which("curl"):
        raise BenchError("curl is not installed")
    if not os.path.exists(DAV_MODULE):
        raise BenchError("nginx's WebDAV module is missing (Debian package nginx-extras)")

    with bench_workspace("qf-upload-bench-") as (work, procs):
        share = os.path.join(work, "share")
        os.makedirs(share)
        print("preparing files ...", file=sys.stderr)
        big = os.path.join(work, "big.bin")
        write_file(big, GiB, 1)
        half = os.path.join(work, "half.bin")
        write_file(half, 512 * MiB, 2)
        small_dir = os.path.join(work, "small")
        small = write_small_files(small_dir, SMALL_FILES, 4096)

        nginx, nginx_port = start_nginx(os.path.join(work, "nginx"), WEBDAV.format(share=share),
                                        workers=1, modules=[DAV_MODULE])
        procs.append(nginx)
        base = f"http://127.0.0.1:{nginx_port}"
        home = os.path.join(work, "home")
        os.makedirs(home)
        toolbox_log = os.path.join(work, "toolbox.log")
        toolbox, panel, panel_key = start_toolbox(binary, home, toolbox_log,
                                            QUILLFEN_SERVER_URL=base, TMPDIR=work)
        procs.append(toolbox)
        sink = subprocess.Popen([sys.executable, "-B", SINK], stdout=subprocess.PIPE, text=True)
        procs.append(sink)
        listen = sink.stdout.readline().split()
        if len(listen) != 2 or listen[0] != "LISTEN":
            raise BenchError("the form sink did not start")
        sink_url = f"http://127.0.0.1:{listen[1]}/"

        def fresh_start():
            empty_share(share)

        def check_landed(rel, size):
            path = os.path.join(share, rel)
            got = os.path.getsize(path) if os.path.exists(path) else 0
            if got != size:
                raise BenchError(f"{rel}: {got} bytes landed, {size} sent")

        curl_small_cfg = os.path.join(work, "curl-small.cfg")
        write_curl_config(curl_small_cfg, small, base)

        def big_by_path():
            fresh_start()
            t, answer = timed(lambda: upload_local(panel, panel_key, [big], "tb"))
            check_answer(answer, 1, toolbox_log)
            peak = peak_rss_mib(toolbox.pid)
            check_landed("tb/big.bin", GiB)
            fresh_start()
            c, _ = timed(lambda: run(["curl", "-sS", "--fail", "-T", big, f"{base}/curl/big.bin"]))
            check_landed("curl/big.bin", GiB)
            return t, {"curl": c}, peak

        def small_by_path():  # one connection each side
            fresh_start()
            t, answer = timed(lambda: upload_local(panel, panel_key, [small_dir], "tb"))
            check_answer(answer, SMALL_FILES, toolbox_log)
            peak = peak_rss_mib(toolbox.pid)
            fresh_start()
            c, _ = timed(lambda: run(["curl", "-sS", "--fail", "-K", curl_small_cfg]))
            if len(os.listdir(os.path.join(share, "curl-small"))) != SMALL_FILES:
                raise BenchError("curl did not put all small files")
            return t, {"curl": c}, peak

        def form():
            fresh_start()
            t, out = timed(lambda: run(["curl", "-sS", "--fail", "-H", f"X-Tray-Api-Key: {panel_key}",
                                        "-F", f"file=@{half}", f"{panel}/api/upload"]))
            check_answer(json.loads(out), 1, toolbox_log)
            peak = peak_rss_mib(toolbox.pid)
            check_landed("half.bin", 512 * MiB)
            fresh_start()
            a, out = timed(lambda: run(["curl", "-sS", "--fail", "-F", f"file=@{half}", sink_url]))
            if json.loads(out).get("read", 0) <= 512 * MiB:
                raise BenchError(f"the sink read only part of the form: {out.strip()}")
            fresh_start()
            c, _ = timed(lambda: run(["curl", "-sS", "--fail", "-T", half, f"{base}/curl/half.bin"]))
            check_landed("curl/half.bin", 512 * MiB)
            return t, {"sink": a, "curl": c}, peak

        cases = [("uploads.big", big_by_path), ("uploads.small", small_by_path), ("uploads.form", form)]
        cases = [c for c in cases if only in (None, c[0])]
        best, failed = {}, set()
        for r in range(rounds):
            print(f"round {r + 1} of {rounds} ...", file=sys.stderr)
            for key, case in cases:
                if key in failed:
                    continue
                reset_peak_rss(toolbox.pid)
                try:
                    tool_s, refs, peak = case()
                except BenchError as e:  # the other cases still run
                    print(f"{key}: {e}", file=sys.stderr)
                    failed.add(key)
                    for row in PLAN:
                        if row.key.startswith(key):
                            results.not_run(row.key, str(e))
                    continue
                b = best.setdefault(key, {"tool": float("inf"), "peak": 0.0})
                b["tool"], b["peak"] = min(b["tool"], tool_s), max(b["peak"], peak)
                for name, seconds in refs.items():
                    b[name] = min(b.get(name, float("inf")), seconds)
        for key, b in best.items():
            if key in failed:
                continue
            if key == "uploads.form":
                results.record(key, b["tool"], b["sink"] + b["curl"])
                results.record(key + "_put", b["tool"], b["curl"])
            else:
                results.record(key, b["tool"], b["curl"])
            results.record(key + "_peak", b["peak"])


if __name__ == "__main__":
    run_script(PLAN, measure, REFERENCES)
