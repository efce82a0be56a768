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
     for the Toolbox to have put the file) against curl putting the same
     bytes directly.

Each case runs --rounds times (default 3), the Toolbox and curl taking
turns; the table shows the fastest round of each, their ratio and the
Toolbox's peak resident memory (VmHWM, reset before each round) with the
targets. Needs nginx-extras and curl (scripts/setup.sh installs both) and
about 4 GiB of free space in the temporary folder. Nothing leaves loopback.
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
GiB = 1 << 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_file(path, size, seed):
    block = (bytes([seed % 251]) + os.urandom(MiB - 1)) if size >= MiB else os.urandom(size)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def start_nginx(work, share):
    prefix = os.path.join(work, "nginx")
    os.makedirs(prefix)
    port = free_port()
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
user root;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port};
    root {share};
    location / {{
      client_max_body_size 0;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      create_full_put_path on;
    }}
  }}
}}
""")
    program = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([program, "-p", prefix + "/", "-c", conf, "-g", "daemon off;"])
    wait_for_port(port, proc)
    return proc, port


def wait_for_port(port, proc, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit(f"server on port {port} ended early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on port {port}")


def start_toolbox(binary, work, server_url):
    home = os.path.join(work, "home")
    os.makedirs(home)
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFEN_")}
    env.update(HOME=home, QUILLFEN_SERVER_URL=server_url, QUILLFEN_PANEL_PORT=str(port), TMPDIR=work)
    proc = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "toolbox.log"), "w"))
    wait_for_port(port, proc)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/")
    page = conn.getresponse().read().decode("utf-8")
    match = re.search(r"TRAY_API_KEY = '([0-9a-f]{32})'", page)
    if not match:
        sys.exit("no panel key in the page")
    return proc, port, match.group(1)


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def upload_local(port, key, paths, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    body = json.dumps({"paths": paths, "targetPath": target})
    conn.request("POST", "/api/upload-local", body,
                 {"X-Tray-Api-Key": key, "Content-Type": "application/json"})
    resp = conn.getresponse()
    answer = json.loads(resp.read())
    if resp.status != 200:
        sys.exit(f"upload-local answered {resp.status}: {answer}")
    return answer


def timed(fn):
    start = time.monotonic()
    result = fn()
    return time.monotonic() - start, result


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def main():
    args = sys.argv[1:]
    rounds = 3
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    binary = os.path.abspath(args[0] if args else "build/quillfen-toolbox")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no Toolbox binary at {binary}; build first or pass its path")

    work = tempfile.mkdtemp(prefix="qf-upload-bench-")
    share = os.path.join(work, "share")
    os.makedirs(share)
    procs = []
    try:
        print("preparing files ...", file=sys.stderr)
        big = os.path.join(work, "big.bin")
        write_file(big, GiB, 1)
        half = os.path.join(work, "half.bin")
        write_file(half, 512 * MiB, 2)
        small_dir = os.path.join(work, "small")
        os.makedirs(small_dir)
        small = []
        for i in range(2000):
            p = os.path.join(small_dir, f"f{i:04d}")
            with open(p, "wb") as f:
                f.write(os.urandom(4096))
            small.append(p)

        nginx, nginx_port = start_nginx(work, share)
        procs.append(nginx)
        base = f"http://127.0.0.1:{nginx_port}"
        toolbox, panel_port, key = start_toolbox(binary, work, base)
        procs.append(toolbox)

        def clear_share():
            for entry in os.listdir(share):
                shutil.rmtree(os.path.join(share, entry), ignore_errors=True)

        def check_landed(rel, size):
            got = os.path.getsize(os.path.join(share, rel))
            if got != size:
                sys.exit(f"{rel}: {got} bytes landed, {size} sent")

        curl_small_cfg = os.path.join(work, "curl-small.cfg")
        with open(curl_small_cfg, "w") as f:
            for p in small:
                f.write(f'upload-file = "{p}"\nurl = "{base}/curl-small/{os.path.basename(p)}"\n')

        cases = {}

        def record(name, tool_s, curl_s, peak):
            best = cases.setdefault(name, [float("inf"), float("inf"), 0.0])
            best[0] = min(best[0], tool_s)
            best[1] = min(best[1], curl_s)
            best[2] = max(best[2], peak)

        for r in range(rounds):
            print(f"round {r + 1} of {rounds} ...", file=sys.stderr)
            # 1 GiB from disk.
            clear_share()
            reset_peak(toolbox.pid)
            t, answer = timed(lambda: upload_local(panel_port, key, [big], "tb"))
            if answer.get("count") != 1:
                sys.exit(f"1 GiB upload failed: {answer}")
            peak = peak_mib(toolbox.pid)
            check_landed("tb/big.bin", GiB)
            c, _ = timed(lambda: run(["curl", "-sS", "--fail", "-T", big, f"{base}/curl/big.bin"]))
            check_landed("curl/big.bin", GiB)
            record("1 GiB, upload-local", t, c, peak)

            # 2000 small files, one connection each side.
            clear_share()
            reset_peak(toolbox.pid)
            t, answer = timed(lambda: upload_local(panel_port, key, [small_dir], "tb"))
            if answer.get("count") != 2000:
                sys.exit(f"small files: {answer.get('count')} of 2000 uploaded")
            peak = peak_mib(toolbox.pid)
            c, _ = timed(lambda: run(["curl", "-sS", "--fail", "-K", curl_small_cfg]))
            if len(os.listdir(os.path.join(share, "curl-small"))) != 2000:
                sys.exit("curl did not put all small files")
            record("2000 x 4 KiB, upload-local", t, c, peak)

            # 512 MiB as a multipart form.
            clear_share()
            reset_peak(toolbox.pid)
            t, _ = timed(lambda: run(["curl", "-sS", "--fail", "-H", f"X-Tray-Api-Key: {key}",
                                      "-F", f"file=@{half}", f"http://127.0.0.1:{panel_port}/api/upload"]))
            peak = peak_mib(toolbox.pid)
            check_landed("half.bin", 512 * MiB)
            c, _ = timed(lambda: run(["curl", "-sS", "--fail", "-T", half, f"{base}/curl/half.bin"]))
            check_landed("curl/half.bin", 512 * MiB)
            record("512 MiB, upload (form)", t, c, peak)

        targets = {
            "1 GiB, upload-local": (1.10, 40),
            "2000 x 4 KiB, upload-local": (1.5, None),
            "512 MiB, upload (form)": (1.3, 72),
        }
        print()
        print(f"{'case':<28} {'Toolbox s':>10} {'curl s':>8} {'ratio':>7} {'target':>7} "
              f"{'peak RSS MiB':>13} {'target':>7}")
        for name, (tool_s, curl_s, peak) in cases.items():
            ratio_target, mem_target = targets[name]
            ratio = tool_s / curl_s
            mem_t = f"{mem_target}" if mem_target else "-"
            print(f"{name:<28} {tool_s:>10.3f} {curl_s:>8.3f} {ratio:>7.2f} {'<=' + str(ratio_target):>7} "
                  f"{peak:>13.1f} {'<=' + mem_t if mem_target else '-':>7}")
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
