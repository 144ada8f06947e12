#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs for Vornix.
#
#   setup.sh          to build, run and test it (scripts/test.sh, CI): all three lists below
#   setup.sh --run    to build and run it (scripts/run.sh): without the test laboratory
#
# Quick when everything is already there; stops loudly when something cannot be had. It changes nothing on
# the machine but the packages it installs (no service is masked or left stopped for good).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

with_tests=1
case "${1:-}" in
"") ;;
--run) with_tests=0 ;;
*)
  echo "usage: setup.sh [--run]" >&2
  exit 2
  ;;
esac

# The compilers, build tools and the development files of every library the programs link.
build_packages=(
  build-essential cmake ninja-build ccache mold pkg-config git
  nlohmann-json3-dev libfmt-dev libhowardhinnant-date-dev
  libssl-dev libsodium-dev libargon2-dev libicu-dev libpcre2-dev
  libsqlite3-dev libvips-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libavfilter-dev portaudio19-dev libasound2-dev
  libebur128-dev libchromaprint-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev libfontconfig-dev libxcb1-dev
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev
  libbz2-dev libdivsufsort-dev libzip-dev libimgui-dev libglfw3-dev libgl-dev
  libavahi-client-dev librsvg2-bin libtag1-dev
)

# What the running program uses: the programs it starts, the page's media stack, fonts, sound through ALSA.
run_packages=(
  ffmpeg libchromaprint-tools yt-dlp gpgv libasound2-plugins fontconfig fonts-dejavu-core libnotify-bin
  gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-alsa
)

# The test laboratory: test frameworks, the virtual display and window manager, the browsers and drivers the
# end-to-end tests steer, the independent readers that check what the program writes, and the tools the
# tests run (scripts/test.sh and CI; a user of the program needs none of them).
test_packages=(
  clang-format-14
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11 openbox xdotool libxtst-dev libxcomposite-dev chromium webkit2gtk-driver playerctl
  loudgain sox alsa-utils gnupg openssl minisign bsdiff curl sqlite3 inotify-tools gamemode iproute2 python3 strace mpv
  desktop-file-utils appstream lintian python3-mutagen libimage-exiftool-perl flac pulseaudio pulseaudio-utils
  gstreamer1.0-pulseaudio
)

# Daemons: installed, never started by the installation (mDNS for the party and pairing; the tests start
# their own inside network namespaces). The system starts them as it starts any service, at the next boot.
daemon_packages=(avahi-daemon)
test_daemon_packages=(avahi-utils)

apt_packages=("${build_packages[@]}" "${run_packages[@]}")
if ((with_tests)); then
  apt_packages+=("${test_packages[@]}")
  daemon_packages+=("${test_daemon_packages[@]}")
fi

installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]]; }

missing=()
for p in "${apt_packages[@]}"; do
  # dpkg-query prints "install ok installed" only for a package that is fully there.
  if ! installed "$p"; then missing+=("$p"); fi
done

missing_daemons=()
for p in "${daemon_packages[@]}"; do
  if ! installed "$p"; then missing_daemons+=("$p"); fi
done

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if ((${#missing[@]} + ${#missing_daemons[@]})); then
  $sudo apt-get update -qq
fi

if ((${#missing_daemons[@]})); then
  echo "setup: installing ${missing_daemons[*]} (not started)"
  # A policy that refuses every start keeps the daemon off the network while it installs; it is removed
  # again at once, so the service stays as Debian leaves it (enabled, started at the next boot).
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  if [[ -e $policy ]]; then had_policy=1; fi
  if ((had_policy == 0)); then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null
    $sudo chmod 755 $policy
    trap "$sudo rm -f $policy" EXIT # also when the installation fails: the policy would refuse every service
  fi
  $sudo apt-get install -y -qq --no-install-recommends "${missing_daemons[@]}"
  if ((had_policy == 0)); then
    $sudo rm -f $policy
    trap - EXIT
  fi
  missing+=("${missing_daemons[@]}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  for p in "${missing[@]}"; do
    if ! installed "$p"; then
      echo "setup: package $p could not be installed" >&2
      exit 1
    fi
  done
fi

# An earlier set-up masked the daemon for good; say how to undo it (the mask may also be the owner's choice).
if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]] &&
  [[ "$(systemctl is-enabled avahi-daemon.service 2>/dev/null || true)" == masked ]]; then
  echo "setup: avahi-daemon is masked, so mDNS (the party, pairing, printer discovery) stays off;" \
    "'sudo systemctl unmask avahi-daemon.service avahi-daemon.socket' turns it back on" >&2
fi

# The front-end builds with Node.js and npm: its build tool needs Node.js 20.19 or later (22.12 or later on
# the 22 line). Debian 12's own nodejs is 18, so it comes from elsewhere.
node_ok() {
  local version major minor
  version=$(node --version 2>/dev/null) || return 1
  version=${version#v}
  major=${version%%.*}
  minor=${version#*.}
  minor=${minor%%.*}
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  ((major == 20 && minor >= 19)) || ((major == 22 && minor >= 12)) || ((major > 22))
}
if ! command -v npm >/dev/null || ! node_ok; then
  found=$(node --version 2>/dev/null || echo "no node")
  cat >&2 <<EOT
setup: the front-end needs Node.js 20.19 or later with npm (found: $found).
       Debian 12's own nodejs is 18 and too old. Install Node.js 20 or 22 from nodejs.org (the Linux
       binaries) or from NodeSource's Debian packages (https://github.com/nodesource/distributions), so
       that node and npm are on the PATH, then run this again.
EOT
  exit 1
fi

echo "setup: all dependencies present (${here})"
