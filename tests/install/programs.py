#!/usr/bin/env python3
"""The command lines every program answers the same way, before it does any work:

  --help, -h    the usage on standard output, nothing on standard error, exit code 0
  --version     one line "<program> <release version>", exit code 0
  an unknown option   the usage on standard error, nothing on standard output, exit code 2
  a mistyped word     the same, for a program whose first word is a command or that takes no words

Each run has a home, XDG folders, a temporary folder and a working folder of its own, all empty, no display
and no session bus; afterwards they must still be empty, and the program must have answered within the
time limit (a program that starts its work instead never answers).

  programs.py VERSION NAME=PROGRAM...
"""

import os
import subprocess
import sys
import tempfile

# name: (the usage's first line, "{version}" standing for the release version; whether a stray word is refused)
# Installed in usr/libexec/vornix, out of the users' PATH: the QA and release tools.
TOOLS = {"vornix-smoke", "vornix-perf-audit", "vornix-dual-qa", "vornix-delta-tool", "vornix-manifest-tool",
         "vornix-release-status"}

PROGRAMS = {
    "vornix": ("Vornix — biblioteca y reproductor de música", False),
    "vornix-cli": ("Vornix Terminal CLI", False),
    "vornix-updater": ("vornix-updater — instalador y watchdog de integridad", True),
    "vornix-gateway": ("uso: vornix-gateway", False),
    "vornix-smoke": ("uso: vornix-smoke", False),
    "vornix-perf-audit": ("vornix-perf-audit {version}", True),
    "vornix-dual-qa": ("uso: vornix-dual-qa", False),
    "vornix-delta-tool": ("vornix-delta-tool bsdiff <old.exe> <new.exe> <out.bspatch>", True),
    "vornix-manifest-tool": ("vornix-manifest-tool keygen PATH | sign PATH | verify PATH | pubkey", True),
    "vornix-release-status": ("uso: vornix-release-status [CARPETA_DE_COMPILACIÓN]", False),
    "oxe-decode": ("uso: oxe-decode FILE [--seek SECS] [--index] [--fingerprint SECS]", False),
}

LIMIT_SECS = 30


def sandbox_env(root):
    """A fresh, empty home for one run, and the environment that points everything into it."""
    dirs = {
        "HOME": "home",
        "XDG_DATA_HOME": "home/.local/share",
        "XDG_STATE_HOME": "home/.local/state",
        "XDG_CONFIG_HOME": "home/.config",
        "XDG_CACHE_HOME": "home/.cache",
        "XDG_RUNTIME_DIR": "run",
        "TMPDIR": "tmp",
    }
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    for name, rel in dirs.items():
        path = os.path.join(root, rel)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    os.makedirs(os.path.join(root, "cwd"), exist_ok=True)
    return env


def files_in(root):
    found = []
    for base, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(base, n), root) for n in names]
    return sorted(found)


def run(program, args, parent):
    root = tempfile.mkdtemp(prefix="vornix-cmdline-", dir=parent)
    env = sandbox_env(root)
    try:
        done = subprocess.run([program, *args], cwd=os.path.join(root, "cwd"), env=env, capture_output=True,
                              timeout=LIMIT_SECS)
        code, out, err = done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        code, out, err = None, "", ""
    left = files_in(root)
    subprocess.run(["rm", "-rf", root], check=False)
    return code, out, err, left


def check_programs(version, paths, parent):
    """The failures, one line each; none when every program answers as it should."""
    failures = []
    missing = sorted(set(PROGRAMS) - set(paths))
    if missing:
        failures.append(f"programs not given: {', '.join(missing)}")
    for name in sorted(paths):
        first_line, words_refused = PROGRAMS[name]
        first_line = first_line.replace("{version}", version)
        cases = [
            ("--help", ["--help"], 0),
            ("-h", ["-h"], 0),
            ("--version", ["--version"], 0),
            ("an unknown option", ["--bogus-option"], 2),
        ]
        if words_refused:
            cases.append(("a mistyped word", ["sgn", "m.json"], 2))
        for label, args, expected in cases:
            code, out, err, left = run(paths[name], args, parent)
            where = f"{name} {label}"
            if code is None:
                failures.append(f"{where}: no answer within {LIMIT_SECS} s (it started its work?)")
                continue
            if code != expected:
                failures.append(f"{where}: exit code {code}, expected {expected}; stderr: {err[:300]!r}")
            if left:
                failures.append(f"{where}: left files behind: {left[:5]}")
            if label == "--version":
                if out != f"{name} {version}\n" or err:
                    failures.append(f"{where}: {out!r} / {err!r}, expected {name + ' ' + version!r}")
            elif expected == 0:
                if out.split("\n", 1)[0] != first_line or err:
                    failures.append(f"{where}: usage {out[:120]!r} on stdout, stderr {err[:120]!r}")
            else:
                if out or first_line not in err or args[0] not in err:
                    failures.append(f"{where}: stdout {out[:120]!r}, stderr {err[:300]!r}")
    return failures


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    version = argv[1]
    paths = {name: os.path.abspath(path) for name, path in (arg.split("=", 1) for arg in argv[2:])}
    unknown = sorted(set(paths) - set(PROGRAMS))
    if unknown:
        print(f"programs.py: no table row for {', '.join(unknown)}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="vornix-programs-") as parent:
        failures = check_programs(version, paths, parent)
    for f in failures:
        print(f"FAIL: {f}")
    if not failures:
        print(f"ok: {len(paths)} programs answer --help, -h, --version, an unknown option and a stray word before any work")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
