#!/usr/bin/python3
"""The panel page in WebKitGTK, the engine of the popup (run through
run_isolated.sh): the real binary serves it in headless mode against the
stand-in, and webkit_page_driver shows it in a borderless 380 x 540 web view.
One run goes through start-up, login, a live event and one upload, the way a
user meets them in the popup; screenshots of both views are kept.

The steps depend on each other and run in name order."""

import base64
import json
import os
import select
import subprocess
import tempfile
import time
import urllib.parse
import unittest

from desktop_harness import Child, StandIn, visible_windows, wait_until, window_geometry

DRIVER = os.environ.get("QF_WEBKIT_DRIVER", "")
BINARY = os.environ.get("QF_BINARY", "")
ARTIFACTS = os.environ.get("QF_ARTIFACTS") or tempfile.mkdtemp(prefix="qf-webkit-artifacts-")
WINDOW_NAME = "^Quillfen Toolbox WebKit test$"
# The machine may be busy: WebKit's web process alone can take seconds to start.
STEP_LIMIT = 60.0


class Driver:
    """webkit_page_driver on pipes: one command out, one answer line back."""

    def __init__(self, url):
        # Unbuffered, so that select() on the pipe sees every byte not yet read.
        self.stderr = open(os.path.join(tempfile.mkdtemp(prefix="qf-webkit-driver-"), "driver.err"), "wb")
        self.proc = subprocess.Popen([DRIVER, url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, bufsize=0, start_new_session=True)
        line = self.read_line(STEP_LIMIT)
        if line != "READY":
            raise AssertionError("driver did not get ready: %r" % line)

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        chunks = b""
        while not chunks.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, left))
            if not ready:
                raise AssertionError("no answer from the driver within %.0fs; its log:\n%s"
                                     % (timeout, self.log()))
            byte = self.proc.stdout.read(1)
            if not byte:
                raise AssertionError("the driver ended (%s)" % self.proc.poll())
            chunks += byte
        return chunks.decode("utf-8").rstrip("\n")

    def log(self):
        with open(self.stderr.name, encoding="utf-8", errors="replace") as f:
            return f.read()[-3000:]

    def run(self, body):
        """Runs `body` as an async function in the page; returns its JSON result."""
        self.proc.stdin.write(b"EVAL " + base64.b64encode(body.encode("utf-8")) + b"\n")
        self.proc.stdin.flush()
        line = self.read_line(STEP_LIMIT)
        status, _, rest = line.partition(" ")
        if status != "OK":
            raise AssertionError("script failed: %s\n%s" % (rest, body))
        return json.loads(rest)

    def wait(self, expression, what):
        """Polls a JS expression in the page until it is truthy; returns its value."""
        return wait_until(lambda: self.run("return (%s) || null;" % expression), STEP_LIMIT, what)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"QUIT\n")
                self.proc.stdin.close()
                self.proc.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(5)
        self.stderr.close()


def screenshot(page, name):
    """The screen where the test window is, as a user would see it. (A
    capture of the window itself can show a frame painted long before.)"""
    page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;")
    time.sleep(0.5)  # the frame still has to travel from the web process to X
    window = wait_until(lambda: visible_windows(WINDOW_NAME), STEP_LIMIT, "the test window")[0]
    x, y, width, height = window_geometry(window)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage", path],
                   check=True)
    return path


class PanelPageInWebKit(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.standin = StandIn()
        cls.work = tempfile.mkdtemp(prefix="qf-webkit-")
        env = dict(os.environ, QUILLFEN_SERVER_URL=cls.standin.base_url,
                   HOME=cls.work, XDG_CONFIG_HOME=os.path.join(cls.work, ".config"))
        for name in ("QUILLFEN_USER", "QUILLFEN_PASS", "QUILLFEN_PANEL_PORT"):
            env.pop(name, None)
        cls.binary = Child([BINARY, "serve"], env=env, workdir=cls.work)
        cls.panel_url = cls.binary.wait_line(r"^Panel: +(http://\S+)$").group(1)
        cls.page = Driver(cls.panel_url)

    @classmethod
    def tearDownClass(cls):
        cls.page.stop()
        cls.binary.stop()
        cls.standin.stop()

    def tearDown(self):
        errors = self.page.run("return window.__qfPageErrors || ['no error collector in the page'];")
        self.assertEqual(errors, [], "uncaught script errors in the page")

    def test_1_start_up_shows_the_login_screen(self):
        state = self.page.wait(
            "document.getElementById('loginCard').style.display === 'flex' && {"
            " main: document.getElementById('mainView').style.display,"
            " dot: document.getElementById('connDot').className,"
            " text: document.getElementById('connText').textContent,"
            " server: document.getElementById('loginServer').value,"
            " width: innerWidth, height: innerHeight,"
            # This engine styles its bars by the pseudo-elements, which the
            # standard bar properties would switch off.
            " thumbSelector: CSS.supports('selector(::-webkit-scrollbar-thumb)'),"
            " standardBars: getComputedStyle(document.getElementById('logList')).scrollbarWidth === 'thin' }",
            "the login screen")
        self.assertEqual(state, {"main": "none", "dot": "dot bad", "text": "Giriş gerekli",
                                 "server": self.standin.base_url, "width": 380, "height": 540,
                                 "thumbSelector": True, "standardBars": False})
        screenshot(self.page, "webkit-login.png")

    def test_2_login_opens_the_main_view_with_the_log_list(self):
        self.page.run("""
            document.getElementById('loginUser').value = 'demo';
            document.getElementById('loginPass').value = 'demo';
            document.getElementById('loginForm').requestSubmit();
            return true;""")
        state = self.page.wait(
            "document.getElementById('mainView').style.display === 'flex'"
            " && document.querySelectorAll('#logList .tb-log').length > 0 && {"
            " login: document.getElementById('loginCard').style.display,"
            " dot: document.getElementById('connDot').className,"
            " user: document.getElementById('connUser').textContent,"
            " role: document.getElementById('connRole').textContent,"
            " server: document.getElementById('connServer').textContent,"
            " pass: document.getElementById('loginPass').value,"
            " newest: document.querySelector('#logList .tb-log .tb-log-msg').textContent }",
            "the main view with log rows")
        self.assertEqual(state, {"login": "none", "dot": "dot ok", "user": "demo", "role": "admin",
                                 "server": self.standin.base_url, "pass": "",
                                 "newest": "demo giriş yaptı"})

    def test_3_a_live_event_lands_at_the_top(self):
        wait_until(lambda: self.standin.control("streams")["open"] > 0, STEP_LIMIT, "the event stream")
        before = self.page.run("return document.querySelectorAll('#logList .tb-log').length;")
        self.standin.control("push", {"event": {"timestampEpoch": 0, "action": "WEBKIT-CANLI-OLAY",
                                                "message": "popup motoru olayı aldı"}})
        row = self.page.wait(
            "document.querySelector('#logList .tb-log .tb-log-msg').textContent === 'popup motoru olayı aldı' && {"
            " time: document.querySelector('#logList .tb-log .tb-log-time').textContent,"
            " act: document.querySelector('#logList .tb-log .tb-log-act').textContent,"
            " rows: document.querySelectorAll('#logList .tb-log').length,"
            " badge: document.getElementById('logCount').textContent }", "the live row")
        self.assertEqual(row, {"time": "--:--:--", "act": "WEBKIT-CANLI…", "rows": before + 1,
                               "badge": str(before + 1)})

    def test_4_one_upload_of_a_picked_file(self):
        self.page.run("""
            const input = document.getElementById('fileInput');
            const picked = new DataTransfer();
            picked.items.add(new File(['WebKit içinden merhaba\\n'], 'webkit notu.txt', { type: 'text/plain' }));
            input.files = picked.files;
            input.dispatchEvent(new Event('change'));
            document.getElementById('remotePath').value = ' /popup ';
            return true;""")
        listed = self.page.run("""return {
            names: [...document.querySelectorAll('#selectedList .tb-selected-name')].map((e) => e.textContent),
            badge: document.getElementById('selectedCountBadge').textContent };""")
        self.assertEqual(listed, {"names": ["📄 webkit notu.txt"], "badge": "1 Öğe Seçildi"})
        screenshot(self.page, "webkit-main.png")
        self.page.run("document.getElementById('uploadBtn').click(); return true;")
        message = self.page.wait(
            "document.getElementById('uploadMsg').textContent && {"
            " text: document.getElementById('uploadMsg').textContent,"
            " cls: document.getElementById('uploadMsg').className,"
            " percent: document.getElementById('progressPercent').textContent }", "the upload's outcome")
        self.assertEqual(message, {"text": "✓ 1 dosya/klasör yüklendi!", "cls": "tb-msg ok", "percent": "100%"})
        with open(os.path.join(self.standin.data, "popup", "webkit notu.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "WebKit içinden merhaba\n")
        self.page.wait("document.getElementById('selectedFilesArea').style.display === 'none'"
                       " && document.getElementById('progressWrapper').style.display === 'none'",
                       "the selection cleared after the upload")

    def test_5_a_file_address_dropped_as_text_is_uploaded_by_path(self):
        # How this engine hands over files dragged in from a file manager: a
        # string item holding the file's address, with no file list.
        local = os.path.join(self.work, "sürüklenen dosya.txt")
        with open(local, "w", encoding="utf-8") as f:
            f.write("yoldan yüklendi\n")
        address = "file://" + urllib.parse.quote(local)
        self.page.run("""
            const dt = new DataTransfer();
            dt.items.add(%s, 'text/plain');
            document.getElementById('dropzone').dispatchEvent(
                new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
            return true;""" % json.dumps(address))
        diag = self.page.wait(
            "document.getElementById('dropDiag').className === 'tb-drop-diag ok' && {"
            " text: document.getElementById('dropDiag').textContent,"
            " msg: document.getElementById('uploadMsg').textContent }", "the path upload")
        self.assertEqual(diag, {"text": "✓ native yükleme: %s → 1 öğe" % local, "msg": "✓ 1 dosya/klasör yüklendi!"})
        # Into the target folder the upload before left in its field.
        with open(os.path.join(self.standin.data, "popup", "sürüklenen dosya.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "yoldan yüklendi\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
