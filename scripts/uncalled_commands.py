#!/usr/bin/env python3
# Registered commands that nothing calls: no quoted use in the page's code (tests aside), with where else the name
# appears (the window tests, the cli, another program). Run from the repository root.
import re, os, sys, pathlib
root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
names = []
for f in sorted((root/"app/commands/src").glob("*.cpp")):
    for m in re.finditer(r'\{"([a-z0-9_:|]+)",\s*(Sync|Async|Network)\b', f.read_text()):
        names.append(m.group(1))
def files(d, exts, skip_tests):
    for p in (root/d).rglob("*"):
        if p.suffix in exts and "node_modules" not in p.parts:
            if skip_tests and re.search(r'\.test\.tsx?$', p.name): continue
            yield p
def quoted(paths):
    text = "\n".join(p.read_text(errors="ignore") for p in paths)
    return set(re.findall(r'["\'`]([a-z0-9_:|]+)["\'`]', text))
front = quoted(files("frontend/src", {".ts", ".tsx"}, True))
e2e = quoted(files("tests/e2e", {".mjs", ".js"}, False))
cli = quoted(files("app/cli/src", {".cpp", ".hpp"}, False))
other = set()
for d in ["app", "tools", "components"]:
    for p in files(d, {".cpp", ".hpp", ".py", ".sh"}, False):
        if "app/commands" in str(p) or "/tests/" in str(p): continue
        other |= quoted([p])
for n in names:
    if n in front: continue
    where = [w for w, s in (("e2e", e2e), ("cli", cli), ("other-program", other)) if n in s]
    print(n, ",".join(where) or "-")
