#!/usr/bin/env bash
# Registers Vornix as the handler of "vornix://" links for this user: a desktop entry
# com.lumdo.vornix.desktop (Exec=… %u) in the user's applications folder, made the default for
# x-scheme-handler/vornix with xdg-mime. A link opened while Vornix runs reaches the running window.
# Usage: register-protocol.sh PROGRAM
set -euo pipefail
program=${1:?usage: register-protocol.sh PROGRAM}
program=$(realpath -m -- "$program")
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p -- "$apps"
entry="$apps/com.lumdo.vornix.desktop"
# Desktop entries quote arguments with double quotes; a backslash, quote, dollar or backquote is escaped.
quoted=$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\\\&/g')
tmp=$(mktemp -- "$apps/.com.lumdo.vornix.XXXXXX")
cat >"$tmp" <<EOT
[Desktop Entry]
Type=Application
Name=Vornix
Comment=Biblioteca y reproductor de música
Exec="$quoted" %u
Terminal=false
Categories=AudioVideo;Audio;Player;
MimeType=x-scheme-handler/vornix;
StartupNotify=true
EOT
mv -f -- "$tmp" "$entry"
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default com.lumdo.vornix.desktop x-scheme-handler/vornix
else
  echo "register-protocol: xdg-mime is missing; vornix:// links are not registered" >&2
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
