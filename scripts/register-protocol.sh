#!/usr/bin/env bash
# Registers a build of Vornix as the handler of "vornix://" links (and of the audio types it opens) for this
# user: the installed desktop entry (data/linux/com.lumdo.vornix.desktop) with Exec pointing at PROGRAM, in
# the user's applications folder, its icon (the front-end's logo) in the user's icon theme, made the default
# for x-scheme-handler/vornix with xdg-mime. A link opened while Vornix runs reaches the running window.
# An installed Vornix (its package, or `cmake --install`) needs none of this.
# Usage: register-protocol.sh PROGRAM
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${1:?usage: register-protocol.sh PROGRAM}
program=$(realpath -m -- "$program")
share="${XDG_DATA_HOME:-$HOME/.local/share}"
apps="$share/applications"
icons="$share/icons/hicolor/scalable/apps"
mkdir -p -- "$apps" "$icons"
entry="$apps/com.lumdo.vornix.desktop"
# Desktop entries quote arguments with double quotes; a backslash, quote, dollar or backquote is escaped.
quoted=$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\\\&/g')
# sed's replacement text treats "&", "\" and the delimiter specially.
replacement=$(printf '%s' "$quoted" | sed -e 's/[&|\\]/\\&/g')
tmp=$(mktemp -- "$apps/.com.lumdo.vornix.XXXXXX")
sed -e "s|^Exec=vornix |Exec=\"$replacement\" |" -e '/^TryExec=/d' \
  "$here/data/linux/com.lumdo.vornix.desktop" >"$tmp"
mv -f -- "$tmp" "$entry"
cp -f -- "$here/frontend/public/favicon.svg" "$icons/com.lumdo.vornix.svg"
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default com.lumdo.vornix.desktop x-scheme-handler/vornix
else
  echo "register-protocol: xdg-mime is missing; vornix:// links are not registered" >&2
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
