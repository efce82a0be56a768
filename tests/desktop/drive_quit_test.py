#!/usr/bin/python3
"""The drive's last writes with the real program in tray mode (run through
run_isolated.sh): real rclone over FUSE mounting an nginx WebDAV share, nginx
passing the API to the stand-in server, the program logged in from the
environment, a notification service recording what the program tells.

A 1.5 MB file is written into ~/QuillfenCloud a second before the drive goes
away; one situation per run:

- Signal, QuitItem, UnmountItem: SIGTERM, "✕ Çıkış" or the unmount item, and
  the file is on the server byte for byte afterwards.
- ServerGone: nginx stops before a SIGTERM; the quit ends within its limit,
  the tooltip says while it waits and a notification says one file waits;
  once the server is back, the next start's mount sends the file.

Each run prints how long the quit or the release took."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from desktop_harness import (PYTHON, HERE, TITLES, Child, StandIn, http_get, indicator_of,  # noqa: E402
                             wait_until)

BINARY = os.environ.get("QF_BINARY", "")
SENDING = "Sanal sürücüdeki dosyalar sunucuya gönderiliyor…"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Share:
    """nginx on a free port: WebDAV at the root, the API passed to the stand-in."""

    def __init__(self, folder, api_url):
        self.prefix = os.path.join(folder, "nginx")
        self.www = os.path.join(folder, "www")
        os.makedirs(self.prefix)
        os.makedirs(self.www)
        self.port = free_port()
        p = self.prefix
        temps = "".join("  %s_temp_path %s/%s;\n" % (k, p, k) for k in
                        ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(p, "nginx.conf"), "w") as f:
            f.write("load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
                    "user root;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n  access_log %s/access.log;\n%s"
                    "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n"
                    "    location /api/ { proxy_pass %s; }\n"
                    "    location / {\n      client_max_body_size 0;\n"
                    "      dav_methods PUT DELETE MKCOL COPY MOVE;\n      dav_ext_methods PROPFIND OPTIONS;\n"
                    "      create_full_put_path on;\n    }\n  }\n}\n"
                    % (p, p, p, temps, self.port, self.www, api_url))
        self.child = None
        self.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        nginx = "/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else "nginx"
        self.child = Child([nginx, "-p", self.prefix + "/", "-c", os.path.join(self.prefix, "nginx.conf"),
                            "-g", "daemon off;"], workdir=self.prefix)
        wait_until(lambda: http_get(self.url + "/api/auth/status")[0] != 0, 10, "nginx answering")

    def stop(self):
        self.child.stop()

    def file(self, name):
        try:
            with open(os.path.join(self.www, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


def mounted(folder):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == folder for line in f)


def rclone_processes(folder):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args and args[0].endswith(b"rclone") and folder.encode() in args:
            found.append(int(pid))
    return found


class DriveRun(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qf-drive-quit-")
        self.home = os.environ["HOME"]
        self.mount_dir = os.path.join(self.home, "QuillfenCloud")
        self.standin = StandIn()
        self.share = Share(self.work, self.standin.base_url)
        self.notifications = Child([PYTHON, os.path.join(HERE, "notification_service.py")], workdir=self.work)
        self.notifications.wait_line("^READY$")
        # A tray host takes the icon, so the program has nothing else to tell.
        self.watcher = Child([PYTHON, os.path.join(HERE, "sn_watcher.py")], workdir=self.work)
        self.watcher.wait_line("^READY$")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFEN_")}
        self.env.update(QUILLFEN_SERVER_URL=self.share.url, QUILLFEN_USER="demo", QUILLFEN_PASS="demo",
                        QUILLFEN_PANEL_PORT=str(free_port()))
        self.program = None

    def tearDown(self):
        if self.program:
            self.program.stop()
        if mounted(self.mount_dir):
            subprocess.run(["fusermount", "-u", "-z", self.mount_dir])
        for pid in rclone_processes(self.mount_dir):
            os.kill(pid, signal.SIGKILL)
        self.notifications.stop()
        self.watcher.stop()
        self.share.stop()
        self.standin.stop()

    def start_program(self):
        self.program = Child([BINARY], env=self.env, workdir=tempfile.mkdtemp(dir=self.work))
        self.program.wait_line(r"Otomatik giriş başarılı\.", stream="err", timeout=30)
        self.indicator = wait_until(lambda: indicator_of(self.program.proc.pid), 15, "the program's indicator")

    def mount(self):
        self.indicator.click(TITLES[3])
        wait_until(lambda: mounted(self.mount_dir), 20, "the drive mounted\n" + self.program.err())

    def write_file(self, name):
        data = os.urandom(1_500_000)
        with open(os.path.join(self.mount_dir, name), "wb") as f:
            f.write(data)
        return data

    def wait_for_exit(self, began, limit):
        try:
            status = self.program.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.fail("the program still runs %d s after the quit\n%s" % (limit, self.program.err()))
        took = time.monotonic() - began
        self.assertEqual(status, 0, self.program.err())
        return took

    def notified(self):
        return [line for line in self.notifications.out().splitlines() if line.startswith("NOTIFY ")]

    def quit_and_check(self, how):
        self.start_program()
        self.mount()
        data = self.write_file("rapor.bin")
        time.sleep(1.0)
        began = time.monotonic()
        if how == "signal":
            os.kill(self.program.proc.pid, signal.SIGTERM)
        else:
            self.indicator.click(TITLES[5])
        took = self.wait_for_exit(began, 15)
        print("\nquit (%s) with a 1.5 MB write closed 1 s before: %.2f s" % (how, took), file=sys.stderr)
        self.assertEqual(self.share.file("rapor.bin"), data, "the server's copy\n" + self.program.err())
        self.assertFalse(mounted(self.mount_dir))
        wait_until(lambda: not rclone_processes(self.mount_dir), 10, "rclone ended")
        self.assertEqual(self.notified(), [], "nothing waits, so nothing to tell")


class Signal(DriveRun):
    def test_the_file_is_on_the_server_after_sigterm(self):
        self.quit_and_check("signal")


class QuitItem(DriveRun):
    def test_the_file_is_on_the_server_after_the_quit_item(self):
        self.quit_and_check("item")


class UnmountItem(DriveRun):
    def test_the_file_is_on_the_server_after_the_unmount_item(self):
        self.start_program()
        self.mount()
        data = self.write_file("rapor.bin")
        time.sleep(1.0)
        began = time.monotonic()
        self.indicator.click(TITLES[4])
        wait_until(lambda: not mounted(self.mount_dir), 15, "the drive released")
        print("\nrelease with a 1.5 MB write closed 1 s before: %.2f s" % (time.monotonic() - began),
              file=sys.stderr)
        self.assertEqual(self.share.file("rapor.bin"), data, "the server's copy\n" + self.program.err())
        # The mount item is back, and the quit has nothing left to wait for.
        wait_until(lambda: next(e for e in self.indicator.layout() if e["label"] == TITLES[3])["visible"], 5,
                   "the mount item shown again")
        self.indicator.click(TITLES[5])
        self.wait_for_exit(time.monotonic(), 15)


class ServerGone(DriveRun):
    def test_what_could_not_be_sent_goes_with_the_next_mount(self):
        self.start_program()
        self.mount()
        data = self.write_file("bekleyen.bin")
        self.share.stop()
        began = time.monotonic()
        os.kill(self.program.proc.pid, signal.SIGTERM)
        titles = set()
        while self.program.proc.poll() is None and time.monotonic() - began < 10:
            try:
                titles.add(self.indicator.prop("Title"))
            except Exception:  # the program leaves the bus as it ends
                break
            time.sleep(0.05)
        took = self.wait_for_exit(began, 15)
        print("\nquit with the server gone: %.2f s" % took, file=sys.stderr)
        self.assertLess(took, 3 + 3 + 2, "the drive's 3 s and the panel's 3 s, and a little more")
        self.assertIn(SENDING, titles)
        err = self.program.err()
        self.assertRegex(err, r"\[fuse_mount\] 1 dosya sunucuya gönderilemedi \(sunucuya ulaşılamıyor\)")
        notes = self.notified()
        self.assertEqual(len(notes), 1, notes)
        self.assertIn('"summary": "Sanal sürücü: dosyalar bekliyor"', notes[0])
        self.assertIn("1 dosya henüz sunucuya gönderilemedi.", notes[0])
        self.assertIn('"actions": []', notes[0])
        note_id = re.search(r'"id": (\d+)', notes[0]).group(1)
        self.assertNotIn("CLOSE " + note_id, self.notifications.out(), "it outlives the program")
        self.assertIsNone(self.share.file("bekleyen.bin"))

        self.share.start()
        self.start_program()
        self.mount()
        wait_until(lambda: self.share.file("bekleyen.bin") == data, 20,
                   "the file sent by the next mount\n" + self.program.err())
        self.indicator.click(TITLES[5])
        self.wait_for_exit(time.monotonic(), 15)


if __name__ == "__main__":
    if not BINARY:
        sys.exit("QF_BINARY must name the built program")
    unittest.main(verbosity=2)
