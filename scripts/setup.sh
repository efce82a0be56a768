#!/usr/bin/env bash
# Installs the Debian and npm packages the Toolbox needs, in two sets:
#   scripts/setup.sh run    what building and running the program needs (scripts/run.sh)
#   scripts/setup.sh [test] that, and what building and running the tests and
#                           benchmarks needs on top (scripts/test.sh)
# Idempotent: quiet when everything is present. apt's own chatter stays off the
# terminal; when an install fails, what apt said is shown.
set -euo pipefail
cd "$(dirname "$0")/.."

set_name=${1:-test}
case "$set_name" in
  run | test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

# Building the program and its desktop module (dpkg-dev: the distribution's
# hardening flags; librsvg2-bin: the theme icons rendered from the logo), and
# what it starts or opens while it runs: WebKitGTK for the popup, rclone and
# fuse3 for the drive, xdg-utils for the browser, the fonts the panel and the
# menu are drawn with.
RUN_DEBS=(
  build-essential cmake pkg-config dpkg-dev
  libcurl4-openssl-dev nlohmann-json3-dev libmicrohttpd-dev
  libgtk-3-dev libayatana-appindicator3-dev libsecret-1-dev libsecret-1-0
  librsvg2-bin
  libwebkit2gtk-4.1-0 rclone fuse3 xdg-utils fonts-noto-color-emoji fonts-liberation2
)

# The test programs, the real components the tests drive (X server, D-Bus,
# browsers, nginx, the Xfce panel, the keyring), the package checks, the
# benchmarks' tools and the fuzzers' compiler.
TEST_DEBS=(
  git libssl-dev libgtest-dev libgmock-dev
  xvfb xauth x11-apps imagemagick xdotool x11-utils
  dbus dbus-x11 python3-gi python3-dbus gir1.2-glib-2.0 libglib2.0-bin
  chromium firefox-esr nginx-extras gvfs-backends gvfs-fuse
  curl openssl wrk procps psmisc
  desktop-file-utils lintian appstream man-db
  xfwm4 xfce4-panel xfce4-notifyd thunar
  gnome-keyring libsecret-tools
  clang libclang-rt-14-dev
)

DEBS=("${RUN_DEBS[@]}")
if [ "$set_name" = test ]; then
  DEBS+=("${TEST_DEBS[@]}")
  # Node.js with npm may come from elsewhere (the machine image's own build);
  # only ask Debian for it when neither is there.
  command -v node >/dev/null && command -v npm >/dev/null || DEBS+=(nodejs npm)
fi

# Runs apt-get with its output kept aside: on success only its warnings and
# errors are shown (not "debconf: delaying package configuration, since
# apt-utils is not installed" or the progress lines), on failure all of it.
apt_quietly() {
  local out status=0
  out=$(mktemp)
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "$@" >"$out" 2>&1 || status=$?
  if ((status)); then
    grep -v '^debconf: delaying package configuration' "$out" >&2 || true
    echo "setup: apt-get $1 failed (status $status)" >&2
  else
    grep -E '^(E|W): ' "$out" >&2 || true
  fi
  rm -f "$out"
  return $status
}

missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  apt_quietly update -q
  apt_quietly install -y -q --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's chromium through playwright-core and its
# firefox-esr through puppeteer-core (neither downloads a browser), and check
# the page with axe-core; installed when one is missing.
npm_missing() {
  (cd tests/browser && node -e '
    const deps = Object.keys(require("./package.json").devDependencies || {});
    process.exit(deps.some((d) => !require("fs").existsSync("node_modules/" + d + "/package.json")) ? 0 : 1);')
}
if [ "$set_name" = test ] && [ -f tests/browser/package.json ] && npm_missing; then
  echo "setup: installing npm packages for the browser tests"
  (cd tests/browser && npm ci --no-audit --no-fund --silent 2>/dev/null || npm install --no-audit --no-fund --silent)
fi
