#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs to build, run and test Vornix.
# Quick when everything is already there; stops loudly when something cannot be had.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

apt_packages=(
  build-essential cmake ninja-build ccache mold pkg-config git clang-format-14
  nlohmann-json3-dev libfmt-dev libhowardhinnant-date-dev
  libssl-dev libsodium-dev libargon2-dev libicu-dev libpcre2-dev
  libsqlite3-dev libvips-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libavfilter-dev portaudio19-dev libasound2-dev
  libebur128-dev libchromaprint-dev loudgain
  ffmpeg libchromaprint-tools alsa-utils libasound2-plugins yt-dlp gnupg openssl
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev libfontconfig-dev fontconfig
  xvfb xauth dbus-x11 chromium libxtst-dev
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-alsa webkit2gtk-driver
  libbz2-dev libdivsufsort-dev libzip-dev libimgui-dev libglfw3-dev libgl-dev fonts-dejavu-core
  libavahi-client-dev minisign
  openbox xdotool playerctl inotify-tools sqlite3 gamemode libxcb1-dev iproute2 python3
  bsdiff curl strace
  libtag1-dev python3-mutagen
)

# Daemons the tests start only inside their own network namespaces: installed, never started here.
daemon_packages=(avahi-daemon avahi-utils)

missing=()
for p in "${apt_packages[@]}"; do
  # dpkg-query prints "install ok installed" only for a package that is fully there.
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

missing_daemons=()
for p in "${daemon_packages[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]]; then
    missing_daemons+=("$p")
  fi
done

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if ((${#missing[@]} + ${#missing_daemons[@]})); then
  $sudo apt-get update -qq
fi

if ((${#missing_daemons[@]})); then
  echo "setup: installing ${missing_daemons[*]} (not started)"
  # A policy that refuses every start keeps the daemon off the host network while it installs.
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  if [[ -e $policy ]]; then had_policy=1; fi
  if ((had_policy == 0)); then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null
    $sudo chmod 755 $policy
  fi
  if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
    $sudo systemctl mask avahi-daemon.service avahi-daemon.socket >/dev/null 2>&1 || true
  fi
  $sudo apt-get install -y -qq --no-install-recommends "${missing_daemons[@]}"
  if ((had_policy == 0)); then $sudo rm -f $policy; fi
  missing+=("${missing_daemons[@]}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  for p in "${missing[@]}"; do
    if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]]; then
      echo "setup: package $p could not be installed" >&2
      exit 1
    fi
  done
fi

# The front-end builds with Node.js and npm, which the machine brings (Node 20).
for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "setup: $tool is missing; install Node.js 20 with npm" >&2
    exit 1
  fi
done

echo "setup: all dependencies present (${here})"
