#!/usr/bin/env python3
"""The .deb as a user gets it: built with cpack from this build tree, unpacked
with dpkg-deb into a scratch root (nothing is installed into the system), its
control fields, its files where the menu, the icon theme, man, systemd and
software centres look for them, what Debian's own checkers (lintian,
appstreamcli, desktop-file-validate, man) say of it, the hardening seen in its
binaries, and the unpacked binary serving the panel. Also `cmake --install`
into a scratch prefix.

Environment: QF_CPACK (the cpack program), QF_CPACK_CONFIG (this build tree's
CPackConfig.cmake), QF_BUILD_DIR (this build tree), QF_VERSION (the
project's version)."""

import configparser
import gzip
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

APP_ID = "quillfen-toolbox"
BIN = "usr/bin/quillfen-toolbox"
MODULE = "usr/lib/quillfen-toolbox/quillfen-toolbox-desktop.so"
APPSTREAM_ID = "org.quillfen.Toolbox"
MENU_ENTRY = "usr/share/applications/org.quillfen.Toolbox.desktop"
AUTOSTART_ENTRY = "usr/share/quillfen-toolbox/autostart/quillfen-toolbox.desktop"
METAINFO = "usr/share/metainfo/org.quillfen.Toolbox.metainfo.xml"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
ICON_PNG = "usr/share/icons/hicolor/256x256/apps/quillfen-toolbox.png"
ICON_SVG = "usr/share/icons/hicolor/scalable/apps/quillfen-toolbox.svg"
ICON_SYMBOLIC = "usr/share/icons/hicolor/symbolic/apps/quillfen-toolbox-symbolic.svg"
MANPAGE = "usr/share/man/man1/quillfen-toolbox.1.gz"
USER_UNIT = "usr/lib/systemd/user/quillfen-toolbox.service"
COPYRIGHT = "usr/share/doc/quillfen-toolbox/copyright"
CHANGELOG = "usr/share/doc/quillfen-toolbox/changelog.Debian.gz"
VERSION = os.environ.get("QF_VERSION", "")
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
MAINTAINER_SCRIPTS = ("preinst", "postinst", "prerm", "postrm", "config", "triggers")

# Built once for every case below.
deb = None
scratch = None
root = None


def run(args, timeout=120, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


def setUpModule():
    global deb, scratch, root
    scratch = tempfile.mkdtemp(prefix="qf-install-")
    out = os.path.join(scratch, "out")
    # cpack first brings the build tree up to date, as `make package` does.
    r = run([os.environ["QF_CPACK"], "-G", "DEB", "--config", os.environ["QF_CPACK_CONFIG"], "-B", out],
            timeout=900)
    if r.returncode != 0:
        raise RuntimeError("cpack failed:\n" + r.stdout[-4000:] + r.stderr[-4000:])
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if len(debs) != 1:
        raise RuntimeError("expected one .deb from cpack, found %r" % debs)
    deb = os.path.join(out, debs[0])
    root = os.path.join(scratch, "root")
    r = run(["dpkg-deb", "-x", deb, root])
    if r.returncode != 0:
        raise RuntimeError("dpkg-deb -x failed: " + r.stderr)


def tearDownModule():
    if scratch:
        shutil.rmtree(scratch, ignore_errors=True)


def control_field(name):
    r = run(["dpkg-deb", "-f", deb, name])
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def package_names(field):
    """Every package a relation field names, alternatives included, without versions."""
    names = set()
    for relation in field.split(","):
        for alternative in relation.split("|"):
            name = re.sub(r"\(.*?\)|:\w+", "", alternative).strip()
            if name:
                names.add(name)
    return names


def deb822_paragraphs(text):
    """The paragraphs of a Debian control-style file, each a dict of field
    name to value (continuation lines joined with line feeds)."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, name = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")):
                assert name, "continuation line before any field: %r" % line
                fields[name] += "\n" + line.strip()
            else:
                name, sep, value = line.partition(":")
                assert sep and name and " " not in name, "not a field: %r" % line
                assert name not in fields, "field %s twice in one paragraph" % name
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def read_entry(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str  # keys are case-sensitive, Name[tr] included
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser["Desktop Entry"]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG: " + path
    return struct.unpack(">II", head[16:24])


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def in_root(rel):
    return os.path.join(root, rel)


class ControlFields(unittest.TestCase):
    def test_name_and_architecture_fit_the_install_command(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(control_field("Package"), APP_ID)
        self.assertEqual(control_field("Architecture"), arch)
        # The README's `apt install ./quillfen-toolbox_*.deb` must match it.
        self.assertRegex(os.path.basename(deb), r"^quillfen-toolbox_[0-9][^_]*_%s\.deb$" % arch)

    def test_version_sorts_below_any_that_debian_would_give(self):
        version = control_field("Version")
        self.assertTrue(version.startswith(VERSION + "-0~"), version)
        # Debian's own upload of the same upstream version, native or not, a
        # non-maintainer upload and a stable update all replace this package.
        for debian in (VERSION, VERSION + "-0", VERSION + "-0.1", VERSION + "-1", VERSION + "-1~bpo12+1",
                       VERSION + "-0+deb12u1"):
            with self.subTest(debian=debian):
                r = run(["dpkg", "--compare-versions", version, "lt", debian])
                self.assertEqual(r.returncode, 0, "%s does not sort below %s" % (version, debian))

    def test_changelog_names_the_packaged_version(self):
        with gzip.open(in_root(CHANGELOG), "rt", encoding="utf-8") as f:
            top = f.readline()
        self.assertEqual(top.split(";")[0].split(" ")[:2],
                         ["quillfen-toolbox", "(%s)" % control_field("Version")])

    def test_maintainer_and_homepage_are_set(self):
        # The defaults are placeholders under the reserved .invalid domain
        # unless a packager gave real ones.
        self.assertRegex(control_field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+\.[a-z]+>$")
        self.assertRegex(control_field("Homepage"), r"^https://")

    def test_depends_on_the_libraries_the_program_loads(self):
        depends = package_names(control_field("Depends"))
        for lib in ("libc6", "libcurl4", "libgtk-3-0", "libayatana-appindicator3-1", "libsecret-1-0"):
            self.assertIn(lib, depends)
        # WebKitGTK is opened only when the popup is built: the program must
        # start without it, so it may only be recommended.
        self.assertFalse([p for p in depends if p.startswith("libwebkit")], depends)

    def test_recommends_what_single_features_start(self):
        recommends = package_names(control_field("Recommends"))
        # The colour emoji font draws the menu's and the panel's emoji; the
        # Arial-metric font is what the panel's layout fits its window with.
        for pkg in ("libwebkit2gtk-4.1-0", "rclone", "fuse3", "fonts-noto-color-emoji", "fonts-liberation2"):
            self.assertIn(pkg, recommends)

    def test_no_maintainer_scripts(self):
        # Nothing the package installs needs a step at install or removal:
        # the desktop module is opened by its path, so an ldconfig run for
        # its folder would do nothing.
        with tempfile.TemporaryDirectory(dir=scratch) as control:
            r = run(["dpkg-deb", "--control", deb, control])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([f for f in os.listdir(control) if f in MAINTAINER_SCRIPTS], [])

    def test_every_named_package_exists(self):
        # Everything was built and runs on this machine, so each relation
        # must name a package dpkg knows here; a misspelt name would leave
        # `apt install` unable to resolve the .deb.
        for field in ("Depends", "Recommends", "Suggests"):
            for pkg in package_names(control_field(field)):
                with self.subTest(field=field, package=pkg):
                    r = run(["dpkg-query", "-W", "-f=${Package}", pkg])
                    self.assertEqual(r.returncode, 0, r.stderr)


class Files(unittest.TestCase):
    def test_files_are_where_the_system_looks(self):
        for rel in (BIN, MODULE, MENU_ENTRY, AUTOSTART_ENTRY, METAINFO, ICON_PNG, ICON_SVG, ICON_SYMBOLIC,
                    MANPAGE, USER_UNIT, COPYRIGHT, CHANGELOG):
            with self.subTest(path=rel):
                self.assertTrue(os.path.isfile(in_root(rel)))
        self.assertTrue(os.access(in_root(BIN), os.X_OK))
        # Under the package's prefix only: no stray configuration in /etc
        # and no build-tree paths.
        top = sorted(os.listdir(root))
        self.assertEqual(top, ["usr"])

    def test_binaries_load_from_the_system_only(self):
        for rel in (BIN, MODULE):
            with self.subTest(path=rel):
                dyn = run(["readelf", "-d", in_root(rel)])
                self.assertEqual(dyn.returncode, 0, dyn.stderr)
                # A search path left over from the build tree would make the
                # installed program load libraries from there.
                self.assertNotRegex(dyn.stdout, r"\((RPATH|RUNPATH)\)")
                ldd = run(["ldd", in_root(rel)])
                self.assertEqual(ldd.returncode, 0, ldd.stderr)
                self.assertNotIn("not found", ldd.stdout)

    def test_copyright_file_is_machine_readable(self):
        path = in_root(COPYRIGHT)
        self.assertTrue(os.path.isfile(path))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        header, *rest = deb822_paragraphs(text)
        self.assertEqual(header.get("Format"), COPYRIGHT_FORMAT)
        self.assertEqual(header.get("Upstream-Name"), "Quillfen Toolbox")
        files = [p for p in rest if "Files" in p]
        licences = {p["License"].split("\n")[0]: p["License"] for p in rest if "Files" not in p}
        self.assertTrue(any(p["Files"] == "*" for p in files), "no paragraph covers every file")
        for p in files:
            with self.subTest(files=p["Files"]):
                self.assertTrue(p.get("Copyright"))
                name, _, body = p["License"].partition("\n")
                self.assertTrue(name)
                # Each licence is written out, here or in its own paragraph.
                self.assertTrue(body or "\n" in licences.get(name, ""), name)
        self.assertIn("Quillfen Toolbox developers", "\n".join(p["Copyright"] for p in files))
        # A template's leftovers would make the statement say nothing.
        self.assertNotRegex(text, r"(?i)<[^>@]*>|\b(todo|fixme|xxx|placeholder|unknown)\b")

    def test_icons_are_the_logo_at_theme_sizes(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                path = in_root("usr/share/icons/hicolor/%dx%d/apps/quillfen-toolbox.png" % (size, size))
                self.assertEqual(png_size(path), (size, size))
        for rel in (ICON_SVG, ICON_SYMBOLIC):
            with self.subTest(path=rel), open(in_root(rel), encoding="utf-8") as f:
                self.assertIn("<svg", f.read())
        # A symbolic icon is drawn in one colour that the theme replaces.
        with open(in_root(ICON_SYMBOLIC), encoding="utf-8") as f:
            self.assertNotIn("Gradient", f.read())

    def test_user_unit_follows_the_graphical_session_and_is_off(self):
        unit = configparser.ConfigParser(interpolation=None, strict=True)
        unit.optionxform = str
        unit.read(in_root(USER_UNIT), encoding="utf-8")
        self.assertEqual(unit["Unit"]["PartOf"], "graphical-session.target")
        self.assertEqual(unit["Unit"]["After"], "graphical-session.target")
        self.assertEqual(unit["Install"]["WantedBy"], "graphical-session.target")
        program = unit["Service"]["ExecStart"].split()[0]
        self.assertEqual(program, "/" + BIN)
        # Enabling is the user's: no .wants link and no preset in the package.
        listing = run(["dpkg-deb", "-c", deb]).stdout
        self.assertNotRegex(listing, r"\.wants/|systemd-preset|/etc/")

    def test_checkers_find_no_fault(self):
        checks = {
            "lintian": ["lintian", "--tag-display-limit", "0", deb],
            "appstreamcli": ["appstreamcli", "validate", "--no-net", in_root(METAINFO)],
        }
        for name, args in checks.items():
            with self.subTest(checker=name):
                r = run(args, timeout=600)
                said = r.stdout + r.stderr
                # Errors and warnings, each a line "E: ..." or "W: ...";
                # informational and pedantic notes may stay.
                faults = [line for line in said.splitlines() if re.match(r"^[EW]: ", line)]
                self.assertEqual(faults, [], said)
                self.assertEqual(r.returncode, 0, said)

    def test_metainfo_ties_to_the_menu_entry_and_speaks_turkish(self):
        import xml.etree.ElementTree as ET
        component = ET.parse(in_root(METAINFO)).getroot()
        self.assertEqual(component.findtext("id"), APPSTREAM_ID)
        self.assertEqual(component.findtext("metadata_license"), "CC0-1.0")
        self.assertIsNone(component.find("project_license"))
        launchable = component.findtext("launchable[@type='desktop-id']")
        self.assertEqual(launchable, os.path.basename(MENU_ENTRY))
        lang = "{http://www.w3.org/XML/1998/namespace}lang"
        summaries = {e.get(lang): e.text for e in component.findall("summary")}
        self.assertEqual(set(summaries), {None, "tr"})
        self.assertNotEqual(summaries[None], summaries["tr"])
        self.assertTrue([p for p in component.iter("p") if p.get(lang) == "tr"])
        # A screenshot must point at a picture that exists; there is none.
        self.assertIsNone(component.find("screenshots"))
        self.assertEqual([r.get("version") for r in component.iter("release")][:1], [VERSION])

    def test_manual_page_renders_and_covers_the_command_line(self):
        env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
        r = run(["man", "--warnings", "-l", in_root(MANPAGE)], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")  # groff has no complaint
        page = re.sub(r".\x08", "", r.stdout)  # overstrike bold and underline
        for needed in ("QUILLFEN-TOOLBOX(1)", "-headless", "serve", "-version", "EXIT STATUS", "ENVIRONMENT",
                       "QUILLFEN_SERVER_URL", "QUILLFEN_PANEL_PORT", "quillfen-tray.json", "X-Tray-Api-Key",
                       "org.quillfen.Toolbox", "secret-tool clear", "quillfen-toolbox.service"):
            with self.subTest(text=needed):
                self.assertIn(needed, page)
        self.assertIn("Quillfen Toolbox " + VERSION, page)


class Hardening(unittest.TestCase):
    """What dpkg-buildflags' hardening=+all leaves in a binary, as readelf
    shows it: read-only relocations bound at start, a position-independent
    program, the stack protector's and the fortified libc calls."""

    def test_binaries_are_hardened(self):
        for rel in (BIN, MODULE):
            with self.subTest(path=rel):
                path = in_root(rel)
                dynamic = run(["readelf", "-d", path]).stdout
                self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b")
                self.assertRegex(run(["readelf", "-lW", path]).stdout, r"\bGNU_RELRO\b")
                self.assertRegex(run(["readelf", "-hW", path]).stdout, r"Type:\s+DYN\b")
                symbols = run(["readelf", "--dyn-syms", "-W", path]).stdout
                self.assertRegex(symbols, r"\b__stack_chk_fail\b")
                self.assertRegex(symbols, r"\b__\w+_chk\b")
        self.assertRegex(run(["readelf", "-d", in_root(BIN)]).stdout, r"\(FLAGS_1\)\s+Flags:.*\bPIE\b")


class CmakeInstall(unittest.TestCase):
    def test_install_into_a_prefix_puts_every_file_under_it(self):
        prefix = tempfile.mkdtemp(prefix="prefix-", dir=scratch)
        r = run(["cmake", "--install", os.environ["QF_BUILD_DIR"], "--prefix", prefix], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The same files as the package, under the chosen prefix instead of /usr.
        packaged = {os.path.relpath(os.path.join(d, f), in_root("usr"))
                    for d, _, files in os.walk(in_root("usr")) for f in files}
        installed = {os.path.relpath(os.path.join(d, f), prefix)
                     for d, _, files in os.walk(prefix) for f in files}
        self.assertEqual(installed, packaged)
        unit = open(os.path.join(prefix, "lib/systemd/user/quillfen-toolbox.service"), encoding="utf-8").read()
        self.assertIn("ExecStart=%s/bin/quillfen-toolbox\n" % prefix, unit)


class DesktopEntries(unittest.TestCase):
    def test_entries_validate(self):
        for rel in (MENU_ENTRY, AUTOSTART_ENTRY):
            with self.subTest(entry=rel):
                r = run(["desktop-file-validate", in_root(rel)])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(r.stdout + r.stderr, "")  # no hints or warnings either

    def test_entries_start_the_installed_program_with_its_icon(self):
        for rel in (MENU_ENTRY, AUTOSTART_ENTRY):
            with self.subTest(entry=rel):
                e = read_entry(in_root(rel))
                # A menu or session that finds no program hides the entry
                # instead of failing to start it.
                self.assertEqual(e["TryExec"], e["Exec"].split()[0])
                self.assertEqual(e["Type"], "Application")
                self.assertEqual(e["Name"], "Quillfen Toolbox")
                self.assertIn("Name[tr]", e)
                self.assertNotEqual(e["Comment[tr]"], e["Comment"])
                # Exec names a program on PATH: /usr/bin in the package.
                program = e["Exec"].split()[0]
                self.assertTrue(os.access(os.path.join(root, "usr/bin", program), os.X_OK), program)
                # The icon theme finds Icon by name in hicolor's app folders.
                icon = e["Icon"]
                self.assertTrue(os.path.isfile(os.path.join(root, os.path.dirname(ICON_PNG), icon + ".png")))
                self.assertTrue(os.path.isfile(os.path.join(root, os.path.dirname(ICON_SVG), icon + ".svg")))

    def test_menu_entry_is_in_network_and_file_transfer(self):
        self.assertEqual(read_entry(in_root(MENU_ENTRY))["Categories"], "Network;FileTransfer;")

    def test_autostart_entry_starts_once_copied(self):
        # Copying it to ~/.config/autostart is the whole opt-in, so nothing
        # in it may switch it off.
        e = read_entry(in_root(AUTOSTART_ENTRY))
        self.assertNotEqual(e.get("Hidden", "false"), "true")
        self.assertNotEqual(e.get("X-GNOME-Autostart-enabled", "true"), "false")
        self.assertNotIn("OnlyShowIn", e)
        self.assertNotIn("NotShowIn", e)


class InstalledBinary(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="home-", dir=scratch)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("QUILLFEN_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # A private HOME, so neither the user's configuration is read nor a file written there.
        self.env["HOME"] = self.home

    def start(self, args, extra_env):
        proc = subprocess.Popen([in_root(BIN)] + args, env={**self.env, **extra_env}, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        self.addCleanup(self.stop, proc)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
        proc.stdout.close()
        proc.stderr.close()

    @staticmethod
    def read_lines(stream, count, timeout):
        """Up to `count` lines of `stream`, fewer when it ends or the time passes."""
        lines = []

        def reader():
            for line in stream:
                lines.append(line.rstrip("\n"))
                if len(lines) == count:
                    return

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        t.join(timeout)
        return list(lines)

    def test_version_is_one_line(self):
        r = run([in_root(BIN), "--version"], env=self.env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "quillfen-toolbox %s\n" % VERSION, ""))

    def test_serve_answers_on_the_chosen_port(self):
        port = free_loopback_port()
        proc = self.start(["serve"], {"QUILLFEN_PANEL_PORT": str(port)})
        lines = self.read_lines(proc.stdout, 3, 20)
        self.assertEqual(len(lines), 3, "stdout: %r" % lines)
        self.assertEqual(lines[0], "Quillfen Toolbox (headless)")
        self.assertEqual(lines[2], "Panel:   http://127.0.0.1:%d/" % port)

        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open("http://127.0.0.1:%d/" % port, timeout=10) as resp:
            self.assertEqual(resp.status, 200)
            page = resp.read().decode("utf-8")
        self.assertIn("<title>Quillfen Toolbox</title>", page)
        self.assertRegex(page, r"TRAY_API_KEY\s*=\s*['\"][0-9a-f]{32}['\"]")

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 0)

    def test_tray_mode_loads_the_packaged_desktop_module(self):
        # Without a display the program still opens its desktop module
        # (beside it under lib/) before it gives up on the display, so the
        # packaged module is proven to load with the system's libraries.
        proc = self.start([], {})
        self.assertEqual(proc.wait(20), 1)
        err = proc.stderr.read()
        self.assertIn("Ekran bulunamadı", err)
        self.assertNotIn("Masaüstü modülü yüklenemedi", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
