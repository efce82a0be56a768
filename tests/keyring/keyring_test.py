#!/usr/bin/python3
"""The kept login with the real keyring daemon: each test makes a HOME and a
private session bus of its own, starts gnome-keyring-daemon on it (or leaves
the Secret Service out, locked or stuck), and runs the real program in
`serve` mode against the stand-in server with a password of its own."""

import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "desktop"))
sys.dont_write_bytecode = True

from desktop_harness import PYTHON, SOURCE_DIR, Child, http_get, panel_key  # noqa: E402

BINARY = os.environ.get("QF_BINARY") or os.path.join(SOURCE_DIR, "build", "quillfen-toolbox")
USER = "ayşe"
KEYRING_PASSWORD = "anahtarlik-parolasi"

# A session bus without any service folder: nothing can be activated on it.
BARE_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# Owns the Secret Service's name and is then stopped: every call waits.
STUCK_SERVICE = """
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("org.freedesktop.secrets", 4)), None, 0, -1, None)
print("owned", flush=True)
GLib.MainLoop().run()
"""


class Session:
    """A HOME, a runtime folder and a session bus of their own. `secrets`:
    "unlocked" starts the keyring daemon with an open login keyring;
    "activatable" leaves it to be started by the first call (no keyring
    made yet); "none" runs a bus on which nothing provides the service."""

    def __init__(self, secrets_mode="unlocked"):
        self.root = tempfile.mkdtemp(prefix="qf-keyring-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        socket_path = os.path.join(self.runtime, "bus")
        if secrets_mode == "none":
            config = os.path.join(self.root, "bus.conf")
            with open(config, "w") as f:
                f.write(BARE_BUS_CONFIG % socket_path)
            argv = ["dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config]
        else:
            argv = ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + socket_path]
        self.bus = Child(argv, env=self.base_env(), workdir=self.root)
        address = self.bus.wait_line(r"^(unix:\S+)$").group(1)
        self.env = dict(self.base_env(), DBUS_SESSION_BUS_ADDRESS=address)
        self.extra = []
        if secrets_mode == "unlocked":
            subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=KEYRING_PASSWORD,
                           text=True, env=self.env, stdout=subprocess.DEVNULL, check=True, timeout=20)

    def base_env(self):
        keep = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG", "LC_ALL", "TMPDIR")}
        return dict(keep, HOME=self.home, XDG_RUNTIME_DIR=self.runtime)

    def secret_tool(self, *args, stdin=None):
        return subprocess.run(["secret-tool", *args], input=stdin, text=True, env=self.env,
                              capture_output=True, timeout=20)

    def kept(self, server, user=USER):
        """The password the keyring holds for server and user, or None."""
        r = self.secret_tool("lookup", "server", server, "user", user)
        return r.stdout if r.returncode == 0 else None

    def items_of(self, server):
        """Every item path, unlocked and locked, for the server: asked of the
        service directly, which answers without unlocking anything."""
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                            "--object-path", "/org/freedesktop/secrets",
                            "--method", "org.freedesktop.Secret.Service.SearchItems", "{'server': '%s'}" % server],
                           env=self.env, capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise AssertionError("SearchItems failed: " + r.stderr)
        return r.stdout.count("/org/freedesktop/secrets/collection/")

    def lock_login_keyring(self):
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                        "--object-path", "/org/freedesktop/secrets",
                        "--method", "org.freedesktop.Secret.Service.Lock",
                        "['/org/freedesktop/secrets/collection/login']"],
                       env=self.env, check=True, capture_output=True, timeout=20)

    def stuck_service(self):
        child = Child([PYTHON, "-c", STUCK_SERVICE], env=self.env, workdir=self.root)
        child.wait_line(r"^owned$")
        os.kill(child.proc.pid, signal.SIGSTOP)
        self.extra.append(child)

    def files_holding(self, needle):
        """Every file under the session's folders whose bytes hold needle."""
        found = []
        data = needle.encode()
        for top, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(top, name)
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    if data in f.read():
                        found.append(path)
        return found

    def close(self):
        for child in self.extra:
            os.kill(child.proc.pid, signal.SIGCONT)
            child.stop()
        self.bus.stop()
        # The keyring daemon goes with its bus.
        shutil.rmtree(self.root, ignore_errors=True)


class StandIn:
    """The stand-in server with one user and a password of the test's own."""

    def __init__(self, session, password):
        self.child = Child([PYTHON, os.path.join(SOURCE_DIR, "tests/standin/standin.py"), "--port", "0",
                            "--user", USER, "--password", password, "--quiet"],
                           env=dict(os.environ, PYTHONUNBUFFERED="1"), workdir=session.root)
        self.url = "http://" + self.child.wait_line(r"^LISTEN (\S+)$").group(1)

    def control(self, action, args):
        status, body = http_get(self.url + "/__control/" + action, 10,
                                {"Content-Type": "application/json"}, json.dumps(args).encode())
        assert status == 200, (status, body)

    def stop(self):
        self.child.stop()


class Toolbox:
    """The program in serve mode on the session's bus; every answer of its
    panel is kept, to be searched for the password afterwards."""

    runs = 0

    def __init__(self, session, server_url, **env):
        Toolbox.runs += 1
        work = os.path.join(session.root, "toolbox-%d" % Toolbox.runs)
        os.makedirs(work)
        full = dict(session.env, QUILLFEN_SERVER_URL=server_url, QUILLFEN_PANEL_PORT="0")
        full.update(env)
        self.child = Child([BINARY, "serve"], env=full, workdir=work)
        self.url = self.child.wait_line(r"^Panel:\s+(\S+)$", timeout=20).group(1)
        self.key = panel_key(self.url)
        self.answers = []

    def api(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {"X-Tray-Api-Key": self.key, "Content-Type": "application/json"}
        status, text = http_get(self.url.rstrip("/") + path, 20, headers, data)
        self.answers.append(text)
        assert status == 200, (path, status, text)
        return json.loads(text)

    def login(self, password, **extra):
        return self.api("/api/login", dict({"username": USER, "password": password}, **extra))

    def stop(self):
        self.child.stop()
        return self.child.err()

    def said(self):
        return self.child.out() + self.child.err() + "".join(self.answers)


class KeyringCase(unittest.TestCase):
    secrets_mode = "unlocked"

    def setUp(self):
        self.session = Session(self.secrets_mode)
        self.addCleanup(self.session.close)
        self.password = "Kış-" + secrets.token_hex(8)
        self.server = StandIn(self.session, self.password)
        self.addCleanup(self.server.stop)
        self.toolboxes = []

    def start(self, **env):
        tb = Toolbox(self.session, self.server.url, **env)
        self.toolboxes.append(tb)
        self.addCleanup(tb.stop)
        return tb

    def assertPasswordOnlyInKeyring(self):
        for tb in self.toolboxes:
            tb.stop()
            self.assertNotIn(self.password, tb.said())
        self.assertEqual(self.session.files_holding(self.password), [])


class WithTheKeyringDaemon(KeyringCase):
    def test_a_remembered_login_logs_in_at_the_next_start_until_the_logout(self):
        tb = self.start()
        check = tb.api("/api/check")
        self.assertEqual(check["keyring"], {"usable": True})
        self.assertFalse(check["authenticated"])
        self.assertTrue(tb.login(self.password, remember=True)["ok"])
        self.assertEqual(self.session.kept(self.server.url), self.password)
        listing = self.session.secret_tool("search", "--all", "server", self.server.url).stdout
        self.assertIn("label = Quillfen Toolbox (%s@%s)" % (USER, self.server.url), listing)
        self.assertIn("schema = org.quillfen.Toolbox", listing)
        log = tb.stop()
        self.assertNotIn("Otomatik giriş", log)

        again = self.start()
        check = again.api("/api/check")
        self.assertTrue(check["authenticated"], check)
        self.assertEqual(check["username"], USER)
        self.assertNotIn("refused", check["keyring"])
        self.assertTrue(again.api("/api/logout")["ok"])
        self.assertIsNone(self.session.kept(self.server.url))
        self.assertRegex(again.stop(), r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Otomatik giriş başarılı\.$")

        third = self.start()
        self.assertFalse(third.api("/api/check")["authenticated"])
        self.assertPasswordOnlyInKeyring()

    def test_a_login_without_the_box_forgets_what_was_kept(self):
        # The page sends false; another caller may leave the key out.
        for body in ({"remember": False}, {}, {"remember": None}):
            with self.subTest(body=body):
                tb = self.start()
                self.assertTrue(tb.login(self.password, remember=True)["ok"])
                self.assertEqual(self.session.kept(self.server.url), self.password)
                self.assertTrue(tb.login(self.password, **body)["ok"])
                self.assertIsNone(self.session.kept(self.server.url))
                tb.stop()
        # And a next start finds nothing to log in with.
        tb = self.start()
        self.assertFalse(tb.api("/api/check")["authenticated"])
        self.assertNotIn("Otomatik giriş", tb.stop())
        self.assertPasswordOnlyInKeyring()

    def test_a_kept_password_the_server_refuses_is_forgotten_and_the_form_says_so(self):
        tb = self.start()
        self.assertTrue(tb.login(self.password, remember=True)["ok"])
        tb.stop()
        self.server.control("override", {"method": "POST", "path": "/api/login", "status": 401, "times": 1,
                                         "body": json.dumps({"error": "Geçersiz kullanıcı adı veya şifre"})})
        again = self.start()
        check = again.api("/api/check")
        self.assertFalse(check["authenticated"])
        self.assertEqual(check["keyring"], {"usable": True, "refused": USER})
        self.assertIsNone(self.session.kept(self.server.url))
        # The user types the password again: the notice is over, and kept again.
        self.assertTrue(again.login(self.password, remember=True)["ok"])
        self.assertEqual(again.api("/api/check")["keyring"], {"usable": True})
        self.assertEqual(self.session.kept(self.server.url), self.password)
        self.assertIn("Otomatik giriş başarısız: Geçersiz kullanıcı adı veya şifre", again.stop())
        self.assertPasswordOnlyInKeyring()

    def test_a_server_that_cannot_be_reached_at_start_keeps_the_password(self):
        tb = self.start()
        self.assertTrue(tb.login(self.password, remember=True)["ok"])
        tb.stop()
        for action, args in (("override", {"method": "POST", "path": "/api/login", "status": 503, "times": 1}),
                             ("override", {"method": "POST", "path": "/api/login", "drop": True, "times": 1})):
            with self.subTest(args=args):
                self.server.control(action, args)
                again = self.start()
                self.assertNotIn("refused", again.api("/api/check")["keyring"])
                self.assertIn("Otomatik giriş başarısız", again.stop())
                self.assertEqual(self.session.kept(self.server.url), self.password)

    def test_the_environment_wins_when_it_gives_both(self):
        tb = self.start()
        self.assertTrue(tb.login(self.password, remember=True)["ok"])
        tb.stop()
        # A wrong password from the environment is the one tried, and its
        # refusal leaves the kept one alone.
        env_run = self.start(QUILLFEN_USER=USER, QUILLFEN_PASS="yanlis-parola")
        check = env_run.api("/api/check")
        self.assertFalse(check["authenticated"])
        self.assertEqual(check["keyring"], {"usable": True})
        self.assertIn("Otomatik giriş başarısız", env_run.stop())
        self.assertEqual(self.session.kept(self.server.url), self.password)
        # Only a user from the environment: the kept login of that user.
        named = self.start(QUILLFEN_USER=USER)
        self.assertTrue(named.api("/api/check")["authenticated"])
        other = self.start(QUILLFEN_USER="mehmet")
        self.assertFalse(other.api("/api/check")["authenticated"])
        self.assertPasswordOnlyInKeyring()


class KeyringThatCannotBeUsed(unittest.TestCase):
    """No Secret Service, one that would have to ask the user, or one that
    never answers: the box is off with its reason, the login works as
    without a keyring, and nothing is written anywhere."""

    CASES = (
        ("no service on the bus", "none", None, "Anahtarlık hizmeti bulunamadı"),
        ("no session bus at all", "none", "no-bus", "Anahtarlık hizmeti bulunamadı"),
        ("login keyring locked", "unlocked", "lock", "Anahtarlık açık değil"),
        ("no keyring made yet", "activatable", None, "Anahtarlık açık değil"),
        ("a service that never answers", "none", "stuck", "Anahtarlık yanıt vermiyor"),
    )

    def test_the_box_is_off_and_the_login_still_works(self):
        for name, mode, twist, reason in self.CASES:
            with self.subTest(name):
                session = Session(mode)
                self.addCleanup(session.close)
                password = "Kış-" + secrets.token_hex(8)
                server = StandIn(session, password)
                self.addCleanup(server.stop)
                env = {}
                if twist == "lock":
                    session.lock_login_keyring()
                elif twist == "stuck":
                    session.stuck_service()
                elif twist == "no-bus":
                    env = {"DBUS_SESSION_BUS_ADDRESS": ""}
                    os.unlink(os.path.join(session.runtime, "bus"))
                tb = Toolbox(session, server.url, **env)
                self.addCleanup(tb.stop)
                self.assertEqual(tb.api("/api/check")["keyring"], {"usable": False, "reason": reason})
                answer = tb.login(password, remember=True)
                self.assertTrue(answer["ok"], answer)
                self.assertTrue(tb.api("/api/check")["authenticated"])
                self.assertTrue(tb.api("/api/logout")["ok"])
                log = tb.stop()
                self.assertIn("[HATA] Parola anahtarlığa kaydedilemedi: " + reason, log)
                self.assertNotIn(password, tb.said())
                if twist == "lock" or mode == "activatable":
                    self.assertEqual(session.items_of(server.url), 0)
                self.assertEqual(session.files_holding(password), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
