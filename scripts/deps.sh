#!/usr/bin/env bash
# Installs the Debian packages the studio needs to build, run and test.
# Idempotent: only missing packages are fetched.
#   scripts/deps.sh [build]
# `build` installs only what building needs, so that scripts/test.sh can
# build while the rest (the test and fuzzing tools) comes in.
set -euo pipefail
build_packages=(
  build-essential cmake ninja-build pkg-config ccache lld
  libboost1.81-dev libboost-json1.81-dev libfmt-dev
  libcurl4-openssl-dev libsqlite3-dev libssl-dev libicu-dev zlib1g-dev libzip-dev libtomlplusplus-dev libsodium-dev
  libpng-dev libturbojpeg0-dev libgif-dev libwebp-dev libstb-dev
  libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libayatana-appindicator3-dev libbrotli-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
)
other_packages=(
  gnome-keyring dbus dbus-x11
  xvfb xauth curl
  xdotool
  # Han characters (Chinese in community posts) are not in the embedded fonts.
  fonts-wqy-microhei
  clang libclang-rt-14-dev
)
packages=("${build_packages[@]}")
case "${1:-all}" in
  build) ;;
  all) packages+=("${other_packages[@]}") ;;
  *) echo "usage: $0 [build]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from another repository that bundles npm; only ask Debian
# for it when the commands are missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
