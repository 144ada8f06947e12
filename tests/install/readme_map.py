#!/usr/bin/env python3
"""The README's map names every module folder under app/ exactly once, and no folder that is not there.

  readme_map.py SOURCE_DIR
"""

import os
import re
import sys


def main(argv):
    source = argv[1]
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        rows = [line for line in f if line.startswith("| `app/<module>`")]
    if len(rows) != 1:
        print("FAIL: the README has no single `app/<module>` row in its map")
        return 1
    app = os.path.join(source, "app")
    modules = sorted(m for m in os.listdir(app) if os.path.isfile(os.path.join(app, m, "CMakeLists.txt")) and m != "bin")
    named = re.findall(r"`([a-z_]+)`", rows[0].split("|")[2])
    failures = [f"`{m}` is named {named.count(m)} times" for m in modules if named.count(m) != 1]
    failures += [f"`{n}` is no module folder" for n in sorted(set(named)) if n not in modules]
    for f in failures:
        print(f"FAIL: {f}")
    if not failures:
        print(f"ok: the map names each of the {len(modules)} modules once")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
