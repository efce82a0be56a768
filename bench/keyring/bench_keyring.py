#!/usr/bin/env python3
"""What the kept login costs a headless start: the look-up in the keyring.

Run: python3 bench/keyring/bench_keyring.py [path/to/quillfen-toolbox]

On a private session bus with gnome-keyring-daemon's login keyring open, a
HOME of its own and the stand-in server, median over 20 starts of the time
from exec ("serve") until the panel listener accepts a connection:

- with a login kept in the keyring: the look-up, then the automatic login
  with it; the reference is the same start with the environment's user and
  password and no session bus, so the automatic login without any keyring;
- with the keyring open and nothing kept for the server: the look-up alone;
  the reference is a start without a session bus and without a login.

Both pairs take turns, so they see the same machine.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from bench_common import BenchError, binary_from_args, free_port, stop, toolbox_env  # noqa: E402
from bench_table import Row, run_script  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "startup"))
from bench_startup import start  # noqa: E402

STARTS = 20
USER = "bench"
PASSWORD = "bench-parolasi"
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))

PLAN = [
    Row("keyring.start_with_kept_login", f"headless start with a kept login: exec → panel accepting (median of {STARTS})",
        "{:.1f} ms", reference="environment login"),
    Row("keyring.start_with_nothing_kept", f"headless start, keyring open, nothing kept (median of {STARTS})",
        "{:.1f} ms", reference="no session bus"),
]

REFERENCES = {
    "environment login": "the same start with QUILLFEN_USER and QUILLFEN_PASS and no session bus: the automatic "
                         "login without the keyring, taking turns",
    "no session bus": "the same start without a session bus (no keyring call at all), taking turns",
}


def accepted_after(argv, env, port):
    p, took, _ = start(argv, env, port)
    stop(p)
    return took


def measure(args, results):
    binary = binary_from_args(args)
    for tool in ("dbus-daemon", "gnome-keyring-daemon", "secret-tool"):
        if not shutil.which(tool):
            raise BenchError(f"{tool} is missing (scripts/setup.sh)")
    top = tempfile.mkdtemp(prefix="qf-bench-keyring-")
    bus = standin = None
    try:
        home, runtime = os.path.join(top, "home"), os.path.join(top, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        base = dict(PATH=os.environ.get("PATH", ""), HOME=home, XDG_RUNTIME_DIR=runtime)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                "--address=unix:path=" + os.path.join(runtime, "bus")],
                               env=base, stdout=subprocess.PIPE, text=True)
        address = bus.stdout.readline().strip()
        with_bus = dict(base, DBUS_SESSION_BUS_ADDRESS=address)
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="bench", text=True,
                       env=with_bus, stdout=subprocess.DEVNULL, check=True, timeout=20)
        standin = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "tests/standin/standin.py"), "--port",
                                    "0", "--user", USER, "--password", PASSWORD, "--quiet"],
                                   stdout=subprocess.PIPE, text=True)
        server = "http://" + standin.stdout.readline().split()[1]
        # The kept login, as the panel's login with the box checked leaves it.
        subprocess.run(["secret-tool", "store", "--label", f"Quillfen Toolbox ({USER}@{server})",
                        "xdg:schema", "org.quillfen.Toolbox", "server", server, "user", USER],
                       input=PASSWORD, text=True, env=with_bus, check=True, timeout=20)
        empty_server = "http://127.0.0.1:9"

        def env(port, bus_there, server_url, **extra):
            e = toolbox_env(home, port, QUILLFEN_SERVER_URL=server_url, XDG_RUNTIME_DIR=runtime, **extra)
            e.pop("DBUS_SESSION_BUS_ADDRESS", None)
            if bus_there:
                e["DBUS_SESSION_BUS_ADDRESS"] = address
            else:
                e["XDG_RUNTIME_DIR"] = top  # no bus socket there
            return e

        kept, env_login, nothing, no_bus = [], [], [], []
        for _ in range(STARTS):
            port = free_port()
            kept.append(accepted_after([binary, "serve"], env(port, True, server), port))
            port = free_port()
            env_login.append(accepted_after([binary, "serve"],
                                            env(port, False, server, QUILLFEN_USER=USER, QUILLFEN_PASS=PASSWORD),
                                            port))
            port = free_port()
            nothing.append(accepted_after([binary, "serve"], env(port, True, empty_server), port))
            port = free_port()
            no_bus.append(accepted_after([binary, "serve"], env(port, False, empty_server), port))
        # The kept login must have been used, or the first figure times nothing.
        logins = json.load(urllib.request.urlopen(server + "/__control/requests", timeout=5))
        if sum(1 for r in logins if r["path"] == "/api/login") < 2 * STARTS:
            raise BenchError("the kept login was not used at every start")
        results.record("keyring.start_with_kept_login", statistics.median(kept) * 1000,
                       statistics.median(env_login) * 1000)
        results.record("keyring.start_with_nothing_kept", statistics.median(nothing) * 1000,
                       statistics.median(no_bus) * 1000)
    finally:
        for p in (standin, bus):
            if p is not None:
                stop(p)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    run_script(PLAN, measure, REFERENCES)
