#!/usr/bin/env bash
# Installs every Debian and npm package that building, running, testing and
# benchmarking the Toolbox needs. Idempotent: quiet when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBS=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libmicrohttpd-dev
  libgtest-dev libgmock-dev
  libgtk-3-dev libayatana-appindicator3-dev libwebkit2gtk-4.1-0 libsecret-1-dev
  xvfb xauth x11-apps imagemagick xdotool
  dbus dbus-x11 python3-gi python3-dbus gir1.2-glib-2.0 libglib2.0-bin
  chromium nginx-extras rclone fuse3 gvfs-backends gvfs-fuse
  curl openssl wrk procps psmisc xdg-utils
  librsvg2-bin dpkg-dev desktop-file-utils fonts-noto-color-emoji fonts-liberation2
  xfwm4 xfce4-panel xfce4-notifyd thunar x11-utils
  gnome-keyring libsecret-tools
  clang libclang-rt-14-dev
)

# Node.js with npm may come from elsewhere (the machine image's own build);
# only ask Debian for it when neither is there.
command -v node >/dev/null && command -v npm >/dev/null || DEBS+=(nodejs npm)

missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser tests drive Debian's chromium through playwright-core (no browser
# download) and check the page with axe-core; installed when one is missing.
npm_missing() {
  (cd tests/browser && node -e '
    const deps = Object.keys(require("./package.json").devDependencies || {});
    process.exit(deps.some((d) => !require("fs").existsSync("node_modules/" + d + "/package.json")) ? 0 : 1);')
}
if [ -f tests/browser/package.json ] && npm_missing; then
  echo "setup: installing npm packages for the browser tests"
  (cd tests/browser && npm ci --no-audit --no-fund --silent 2>/dev/null || npm install --no-audit --no-fund --silent)
fi
