#!/usr/bin/env bash
# Formats the C++ lines changed since the commit in .ci/format-base; the rest of the code is left as it is.
#   scripts/format.sh            format the changed lines in place
#   scripts/format.sh --check    print what would change and fail if anything would (CI)
#   scripts/format.sh --advance  format, then move the base to HEAD (after merging into main; commit both)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

mode=format
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  --advance) mode=advance ;;
  *) echo "usage: scripts/format.sh [--check | --advance]" >&2; exit 2 ;;
esac

# Other clang-format versions break lines differently, so the version is fixed.
clang_format=clang-format-14
clang_format_diff=clang-format-diff-14
for tool in "$clang_format" "$clang_format_diff"; do
  if ! command -v "$tool" >/dev/null; then
    echo "format: $tool is missing; scripts/setup.sh installs it" >&2
    exit 2
  fi
done

base_file=.ci/format-base
base=$(tr -d '[:space:]' <"$base_file")
if ! git cat-file -e "${base}^{commit}" 2>/dev/null && [[ "$(git rev-parse --is-shallow-repository)" == true ]]; then
  git fetch --quiet --unshallow 2>/dev/null || true
fi
if ! git cat-file -e "${base}^{commit}" 2>/dev/null; then
  echo "format: the base commit $base named in $base_file is not in this clone's history;" \
    "clone with full history, or set it to a commit of it (for example: git merge-base HEAD main)" >&2
  exit 2
fi
if ! git merge-base --is-ancestor "$base" HEAD; then
  echo "format: the base commit $base named in $base_file is not an ancestor of HEAD;" \
    "set it to a commit of this branch's history (for example: git merge-base HEAD main)" >&2
  exit 2
fi

# Changed lines of the working tree against the base. Renames are followed (git clang-format does not
# follow them), so a moved file is checked on its edited lines only, not as a new file.
changes() {
  git diff -M -U0 --no-color --no-ext-diff --src-prefix=a/ --dst-prefix=b/ "$1" -- '*.cpp' '*.hpp'
}

case "$mode" in
  check)
    out=$(changes "$base" | "$clang_format_diff" -p1 -binary "$clang_format")
    if [[ -n "$out" ]]; then
      printf '%s\n' "$out"
      echo "format: the lines above, changed since $base, are not formatted; run scripts/format.sh and commit" >&2
      exit 1
    fi
    echo "format: the changed lines since ${base:0:12} are formatted"
    ;;
  format | advance)
    changes "$base" | "$clang_format_diff" -p1 -i -binary "$clang_format"
    if [[ "$mode" == advance ]]; then
      git rev-parse HEAD >"$base_file"
      # Lines that differ from HEAD but not from the old base are covered from now on as well.
      changes HEAD | "$clang_format_diff" -p1 -i -binary "$clang_format"
      echo "format: base moved to $(git rev-parse --short HEAD); commit $base_file with the formatted files"
    fi
    ;;
esac
