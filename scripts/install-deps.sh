#!/usr/bin/env bash
# Installs every Debian and npm package the build, the app and the tests need.
# Costs about a second when nothing is missing: dpkg is asked first, apt only when needed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # C++ libraries
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev libfmt-dev libicu-dev libre2-dev
  libcurl4-openssl-dev zlib1g-dev libbrotli-dev libjpeg62-turbo-dev libpng-dev libwebp-dev
  libsodium-dev libssl-dev libblkid-dev libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  librust-blake3-dev b3sum
  # index benchmark comparison
  plocate
  # backup benchmark comparison and the headless end-to-end check
  rsync
  # the backup's hostile-tree checks: a kill between two renames, a loop-mounted volume
  strace e2fsprogs mount
  # the backup's pruning checks across clock changes (a faked clock for the real executable)
  faketime
  # duplicate scan benchmark comparison
  jdupes rdfind
  # thumbnails: the desktop's thumbnailer (gdk-pixbuf), `gio` for its validity check, and the
  # benchmark's peer (vipsthumbnail)
  libgdk-pixbuf2.0-bin libglib2.0-bin libvips-tools
  # fonts for the pages (copied in at build time, never committed)
  fonts-inter fonts-jetbrains-mono
  # the desktop window: Chinese and Japanese page text, and the SVG window icon
  fonts-wqy-microhei librsvg2-common
  # the desktop host under test, page tests and peers
  xvfb xauth dbus-x11 chromium curl
  # the update check test: a loopback HTTPS server and the certificates it is given
  python3 openssl
  # LAN server tests: a private network namespace, syscall tracing, autostart file checks, and
  # the libFuzzer build of the HTTP and path parsers
  iproute2 strace desktop-file-utils clang libclang-rt-14-dev
  # folder archives (ZIP) and their checks
  libarchive-dev unzip zip
  # WebDAV and share server peers: protocol suite, command-line client, sync tool
  litmus cadaver rclone
  # reading back the QR codes the main page draws
  zbar-tools
)
# Node.js may come from another packaging that bundles npm; Debian's npm would conflict with it.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page tests drive Debian's Chromium through playwright-core; no browser is downloaded.
if [ -f frontend/tests/package.json ]; then
  if [ ! -d frontend/tests/node_modules/playwright-core ] ||
     [ frontend/tests/package.json -nt frontend/tests/node_modules/.installed ]; then
    (cd frontend/tests && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent &&
      touch node_modules/.installed)
  fi
fi

# Build-time npm packages embedded into the executable, never committed: the QR code drawer of
# the main page and the icon font of the LAN pages.
for dir in frontend src/rest_api/pages; do
  if [ -f "$dir/package.json" ] && grep -q '"dependencies"' "$dir/package.json" &&
     { [ ! -f "$dir/node_modules/.installed" ] || [ "$dir/package.json" -nt "$dir/node_modules/.installed" ]; }; then
    (cd "$dir" && npm install --no-audit --no-fund --silent && touch node_modules/.installed)
  fi
done
