#!/usr/bin/env python3
"""What a user installs, installed into a temporary root and run from there.

  install.py destdir BUILD SOURCE VERSION   `cmake --install BUILD --prefix /usr --strip` with DESTDIR
  install.py deb BUILD SOURCE VERSION       the .deb CPack makes of BUILD, unpacked with dpkg-deb -x

Nothing is installed on the machine. The root then holds the programs in usr/bin and the desktop identity in
usr/share (checked by desktop-file-validate and appstreamcli), no file names the source or build folders, and
the installed programs run with the source folder hidden (a mount namespace puts an empty folder over it):
every program's --help, --version and unknown option, the smoke check the updater runs, the updater finding
the installed program beside itself, and the program serving its stored front-end on 127.0.0.1. The .deb's
fields are checked as a clean machine would meet them: every library a program of the package loads comes
from a package its Depends pulls in, and every program the application runs from the field its feature needs.
"""

import gzip
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import programs  # noqa: E402

APP_ID = "com.lumdo.vornix"
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
# What a user's machine never needs: compilers' headers, the test laboratory.
LABORATORY = {"chromium", "xvfb", "xauth", "openbox", "xdotool", "playerctl", "webkit2gtk-driver", "bsdiff", "minisign",
              "libgtest-dev", "libgmock-dev", "googletest", "libbenchmark-dev", "libbenchmark1debian", "clang-format-14",
              "desktop-file-utils", "appstream", "inotify-tools", "loudgain", "dbus-x11"}

failures = []


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}", flush=True)


def note(message):
    print(f"install: {message}", flush=True)


def sh(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


# ---- making the root --------------------------------------------------------------------------------

def install_destdir(build, root):
    env = dict(os.environ, DESTDIR=root)
    started = time.monotonic()
    done = sh([os.environ.get("VORNIX_CMAKE", "cmake"), "--install", build, "--prefix", "/usr", "--strip"], env=env)
    if done.returncode != 0:
        fail(f"cmake --install failed: {done.stderr[-2000:]}")
        return False
    note(f"cmake --install into DESTDIR took {time.monotonic() - started:.1f} s")
    return True


def package_names(field):
    """The package names of a Depends-like field, alternatives included."""
    names = []
    for item in field.split(","):
        for alternative in item.split("|"):
            name = alternative.strip().split(" ", 1)[0].split(":", 1)[0]
            if name:
                names.append(name)
    return names


def build_and_unpack_deb(build, work, root, version):
    started = time.monotonic()
    out = os.path.join(work, "package")
    done = sh([os.environ.get("VORNIX_CPACK", "cpack"), "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB", "-B", out])
    if done.returncode != 0:
        fail(f"cpack failed: {done.stdout[-2000:]} {done.stderr[-2000:]}")
        return False
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    note(f"cpack made {debs} in {time.monotonic() - started:.1f} s")
    arch = sh(["dpkg", "--print-architecture"]).stdout.strip()
    name = f"vornix_{version}-1_{arch}.deb"
    if debs != [name]:
        fail(f"the package is {debs}, expected [{name}]")
        return False
    deb = os.path.join(out, name)
    # Debian's own checker of packages: no error is acceptable (warnings are printed for the record).
    started = time.monotonic()
    done = sh(["lintian", "--no-cfg", "--allow-root", deb])
    tags = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:")]
    note(f"lintian in {time.monotonic() - started:.1f} s: {len(tags)} tags" + "".join(f"\n  {t}" for t in tags))
    for line in tags:
        if line.startswith("E:"):
            fail(f"lintian: {line}")
    fields = {}
    for key in ["Package", "Version", "Architecture", "Depends", "Recommends", "Section"]:
        fields[key] = sh(["dpkg-deb", "-f", deb, key]).stdout.strip()
    if fields["Package"] != "vornix" or fields["Version"] != f"{version}-1" or fields["Architecture"] != arch:
        fail(f"package fields {fields}")
    depends = package_names(fields["Depends"])
    recommends = package_names(fields["Recommends"])
    note(f"Depends: {fields['Depends']}")
    for dep in depends + recommends:
        if dep.endswith("-dev") or dep in LABORATORY:
            fail(f"the package asks for {dep}, which only a build or the tests need")
    # The runtime libraries come from the programs themselves, and each names a Debian 12 package.
    # The page's audio elements play through GStreamer's ALSA sink, which nothing else pulls in.
    for needed in ["libwebkit2gtk-4.1-0", "libavformat59", "libsqlite3-0", "ffmpeg", "gstreamer1.0-alsa"]:
        if needed not in depends:
            fail(f"Depends lacks {needed}")
    for dep in depends:
        status = sh(["dpkg-query", "-W", "-f=${Status}", dep]).stdout
        if status != "install ok installed":
            fail(f"Depends names {dep}, not a package installed on this Debian machine ({status!r})")
    if sh(["dpkg-query", "-W", "-f=${Status}", "vornix"]).stdout == "install ok installed":
        fail("a vornix package is installed on this machine; the test must not rely on it")
    done = sh(["dpkg-deb", "-x", deb, root])
    if done.returncode != 0:
        fail(f"dpkg-deb -x failed: {done.stderr}")
        return False
    check_what_runs_is_depended_on(root, depends, recommends)
    return True


# The programs the application runs, by the package field that must bring each: the ones a feature needs
# whatever the user does in Depends, the ones of an optional feature (video links, the desktop notice) in
# Recommends at least.
PROGRAMS_RUN = {"ffmpeg": "Depends", "ffprobe": "Depends", "fpcalc": "Depends", "gpgv": "Depends",
                "yt-dlp": "Recommends", "notify-send": "Recommends"}


def owning_packages(paths):
    """The installed package that holds each file (its real path or the one given); a file no package holds is
    left out."""
    candidates = {path: list(dict.fromkeys([path, os.path.realpath(path)])) for path in paths}
    asked = sorted({c for cs in candidates.values() for c in cs})
    holder = {}
    if asked:
        # One query for all: dpkg-query exits 1 when any of them is not found, and answers the others.
        for line in sh(["dpkg-query", "--search", *asked]).stdout.splitlines():
            packages, sep, where = line.partition(": ")
            if sep and "diversion" not in packages:
                holder.setdefault(where.strip(), packages.split(",")[0].strip().split(":", 1)[0])
    return {path: next((holder[c] for c in cs if c in holder), None) for path, cs in candidates.items()}


def dependency_closure(packages):
    """Every installed package the given ones pull in, themselves included (alternatives: the installed one)."""
    pulls = {}
    listed = sh(["dpkg-query", "-W", "-f=${Package}\t${Provides}\t${Depends}, ${Pre-Depends}\n"]).stdout
    for line in listed.splitlines():
        name, provides, depends = (line.split("\t") + ["", ""])[:3]
        names = [name] + [p.strip().split(" ", 1)[0] for p in provides.split(",") if p.strip()]
        deps = [alt.strip().split(" ", 1)[0].split(":", 1)[0] for item in depends.split(",") for alt in item.split("|")]
        for n in names:
            pulls.setdefault(n, set()).update(d for d in deps if d)
            if n != name:
                pulls[n].add(name)
    seen, todo = set(), list(packages)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        todo.extend(d for d in pulls.get(name, ()) if d not in seen)
    return seen


def check_what_runs_is_depended_on(root, depends, recommends):
    """As a clean Debian 12 machine installing the package would: every library a program of the package loads
    comes from Depends or what they pull in, and every program it runs from the field its feature needs."""
    started = time.monotonic()
    closure = dependency_closure(depends + ["libc6"])
    loader = {}
    for line in sh(["ldconfig", "-p"]).stdout.splitlines()[1:]:
        name, _, path = line.strip().partition(" => ")
        loader.setdefault(name.split(" ", 1)[0], path)
    needed = {}
    for folder, _, files in os.walk(root):
        for f in files:
            path = os.path.join(folder, f)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as fh:
                if fh.read(4) != b"\x7fELF":
                    continue
            for line in sh(["readelf", "-d", path]).stdout.splitlines():
                if "(NEEDED)" in line and "[" in line:
                    needed.setdefault(line.split("[", 1)[1].rstrip("]"), os.path.relpath(path, root))
    sonames = {soname: loader.get(soname) for soname in needed if not soname.startswith("ld-linux")}
    programs = {program: shutil.which(program) for program in PROGRAMS_RUN}
    owners = owning_packages([p for p in [*sonames.values(), *programs.values()] if p])
    for soname, where in sorted(sonames.items()):
        program = needed[soname]
        package = owners.get(where) if where else None
        if package is None:
            fail(f"{program} loads {soname}, which no installed package holds")
        elif package not in closure:
            fail(f"{program} loads {soname} from {package}, which Depends does not bring")
    for program, field in PROGRAMS_RUN.items():
        found = programs[program]
        package = owners.get(found) if found else None
        allowed = set(depends) | (set(recommends) if field == "Recommends" else set())
        if package is None:
            fail(f"the program {program} the application runs is not on this machine to check")
        elif package not in allowed:
            fail(f"the application runs {program} from {package}, which {field} does not name")
    note(f"{len(needed)} libraries loaded and {len(PROGRAMS_RUN)} programs run, checked against the fields in "
         f"{time.monotonic() - started:.1f} s")


# ---- what the root holds ------------------------------------------------------------------------------

def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def desktop_keys(path):
    keys = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                keys[k] = v
    return keys


def check_layout(root, source, build, version):
    usr = os.path.join(root, "usr")
    outside = [e for e in os.listdir(root) if e != "usr"]
    if outside:
        fail(f"files outside usr/: {outside}")
    for name in programs.PROGRAMS:
        where = installed_folder(name)
        path = os.path.join(usr, where, name)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            fail(f"usr/{where}/{name} is missing or not executable")
        if where != "bin" and os.path.exists(os.path.join(usr, "bin", name)):
            fail(f"usr/bin/{name}: a QA or release tool in every user's PATH")
    # Every program in the users' PATH has its manual page, written from its own --help.
    for name in sorted(set(programs.PROGRAMS) - programs.TOOLS):
        page = os.path.join(usr, "share", "man", "man1", f"{name}.1.gz")
        try:
            with gzip.open(page, "rt", encoding="utf-8") as f:
                text = f.read()
        except OSError as e:
            fail(f"the manual page of {name}: {e}")
            continue
        first_line = programs.PROGRAMS[name][0].replace("{version}", version).replace("-", "\\-")
        if not text.startswith(f".TH {name.upper()} 1") or first_line not in text:
            fail(f"the manual page of {name} is not its --help: {text[:200]!r}")
    docs = os.path.join(usr, "share", "doc", "vornix")
    for doc in ["copyright", "changelog.Debian.gz"]:
        if not os.path.isfile(os.path.join(docs, doc)):
            fail(f"usr/share/doc/vornix/{doc} is missing")
    for unwanted in ["include", "lib/cmake", "lib/pkgconfig"]:
        if os.path.exists(os.path.join(usr, unwanted)):
            fail(f"usr/{unwanted} is installed")
    # The window's part in WebKit's web processes: without it WebKit puts a second media player on the bus.
    part = os.path.join(usr, "lib", "vornix", "web-process", "vornix-web-process.so")
    if not os.path.isfile(part):
        fail("usr/lib/vornix/web-process/vornix-web-process.so is missing")

    share = os.path.join(usr, "share")
    entry = os.path.join(share, "applications", f"{APP_ID}.desktop")
    metainfo = os.path.join(share, "metainfo", f"{APP_ID}.metainfo.xml")
    if not os.path.isfile(entry) or not os.path.isfile(metainfo):
        fail("the desktop entry or the metainfo is missing")
        return
    done = sh(["desktop-file-validate", entry])
    if done.returncode != 0 or done.stdout.strip():
        fail(f"desktop-file-validate: {done.stdout}{done.stderr}")
    done = sh(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
    if done.returncode != 0:
        fail(f"appstreamcli validate: {done.stdout}{done.stderr}")

    keys = desktop_keys(entry)
    if keys.get("StartupWMClass") != APP_ID:
        fail(f"StartupWMClass is {keys.get('StartupWMClass')!r}, the window's WM_CLASS and app id are {APP_ID}")
    if keys.get("Icon") != APP_ID:
        fail(f"Icon is {keys.get('Icon')!r}")
    program = keys.get("Exec", "").split(" ", 1)[0]
    if not os.path.isfile(os.path.join(usr, "bin", program)):
        fail(f"Exec names {program!r}, which is not installed in usr/bin")
    mime = keys.get("MimeType", "").split(";")
    for wanted in ["x-scheme-handler/vornix", "audio/flac", "audio/mpeg", "audio/ogg"]:
        if wanted not in mime:
            fail(f"MimeType lacks {wanted}")
    with open(metainfo, encoding="utf-8") as f:
        meta = f.read()
    if f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>' not in meta:
        fail("the metainfo does not launch the installed desktop entry")
    if f'<release version="{version}"' not in meta:
        fail(f"the metainfo's release is not {version}")

    icons = os.path.join(share, "icons", "hicolor")
    if not os.path.isfile(os.path.join(icons, "scalable", "apps", f"{APP_ID}.svg")):
        fail("the scalable icon is missing")
    for size in ICON_SIZES:
        png = os.path.join(icons, f"{size}x{size}", "apps", f"{APP_ID}.png")
        got = png_size(png) if os.path.isfile(png) else None
        if got != (size, size):
            fail(f"icon {size}x{size}: {got}")

    # Nothing installed names a folder of the machine that built it.
    marks = {os.fsencode(os.path.realpath(p)) for p in (source, build)}
    for base, _, names in os.walk(root):
        for n in names:
            path = os.path.join(base, n)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            for mark in marks:
                if mark in data:
                    fail(f"{os.path.relpath(path, root)} names {mark.decode()}")


# ---- the installed programs, run with the source folder out of sight --------------------------------

def installed_folder(name):
    """Where below usr/ a program is installed."""
    return os.path.join("libexec", "vornix") if name in programs.TOOLS else "bin"


def run_installed(root, version, work):
    paths = {name: os.path.join(root, "usr", installed_folder(name), name) for name in programs.PROGRAMS}
    hidden = os.environ.get("VORNIX_HIDDEN_SOURCE")
    if hidden and os.listdir(hidden):
        fail(f"the source folder {hidden} is still in sight")
    for f in programs.check_programs(version, paths, work):
        fail(f"installed: {f}")
    note(f"the {len(paths)} installed programs answer their command lines")

    box = tempfile.mkdtemp(prefix="vornix-installed-", dir=work)
    env = programs.sandbox_env(box)
    env.update({"VORNIX_E2E": "1", "VORNIX_TEST_NO_IDLE_CLASS": "1"})
    for k in ["VORNIX_LRCLIB_BASE", "VORNIX_GENIUS_BASE", "VORNIX_LYRICS_OVH_BASE", "VORNIX_MUSIXMATCH_BASE"]:
        env[k] = "http://127.0.0.1:9"
    with open(os.path.join(env["HOME"], ".asoundrc"), "w") as f:
        f.write("pcm.!default { type null }\n")
    cwd = os.path.join(box, "cwd")

    done = sh([paths["vornix"], "--vornix-smoke-check"], env=env, cwd=cwd, timeout=30)
    if done.returncode != 0 or done.stdout != f"{version}\n":
        fail(f"vornix --vornix-smoke-check: {done.returncode} {done.stdout!r}")
    # The updater finds the installed program beside itself and checks that it starts.
    done = sh([paths["vornix-updater"], "--verify"], env=env, cwd=cwd, timeout=60)
    if done.returncode != 0 or done.stdout != "ok\n":
        fail(f"vornix-updater --verify: {done.returncode} {done.stdout!r} {done.stderr[-500:]!r}")

    # The stored front-end, served by the installed program itself.
    child = subprocess.Popen([paths["vornix"], "--test-bridge", "--no-window"], env=env, cwd=cwd,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = None
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and url is None:
            line = child.stdout.readline()
            if not line:
                break
            m = re.match(r"vornix-test-bridge (http://127\.0\.0\.1:\d+/\?token=\S+)", line.strip())
            if m:
                url = m.group(1)
        if url is None:
            fail(f"the installed program did not serve its interface: {child.stderr.read()[-1500:] if child.poll() is not None else ''}")
        else:
            page = urllib.request.urlopen(url, timeout=30).read().decode("utf-8")
            script = re.search(r'<script type="module"[^>]* src="\.?/?([^"]+\.js)"', page)
            if '<div id="root">' not in page or script is None:
                fail(f"the served page is not the built front-end: {page[:300]!r}")
            else:
                base = url.split("/?", 1)[0]
                token = url.split("token=", 1)[1]
                code = urllib.request.urlopen(f"{base}/{script.group(1)}?token={token}", timeout=30).read()
                if len(code) < 10000:
                    fail(f"the front-end's script is {len(code)} bytes")
                note(f"the installed program served its front-end ({len(page)} + {len(code)} bytes)")
        child.send_signal(signal.SIGTERM)
        try:
            code = child.wait(timeout=60)
            if code != 0:
                fail(f"the installed program ended with {code} after SIGTERM")
        except subprocess.TimeoutExpired:
            fail("the installed program did not end after SIGTERM")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def hidden_source_run(root, source, version, work):
    """Runs run_installed in a mount namespace where the source folder (and the build below it) is empty."""
    inner = os.path.join(work, "inner")
    os.makedirs(inner)
    for f in ["install.py", "programs.py"]:
        shutil.copy(os.path.join(HERE, f), inner)
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare.append("--map-root-user")
    script = 'mount -t tmpfs vornix-hidden "$1" && shift && exec "$@"'
    env = dict(os.environ, VORNIX_HIDDEN_SOURCE=os.path.realpath(source))
    # This interpreter, from a folder that stays in sight: the build folder, the usual working folder, goes dark.
    done = subprocess.run([*unshare, "sh", "-c", script, "sh", os.path.realpath(source), sys.executable,
                           os.path.join(inner, "install.py"), "--installed", root, version, work], env=env, cwd=work)
    if done.returncode != 0:
        fail(f"the installed programs failed with the source folder hidden (exit {done.returncode})")


def main(argv):
    if len(argv) == 5 and argv[1] == "--installed":
        root, version, work = argv[2], argv[3], argv[4]
        run_installed(root, version, work)
        return 1 if failures else 0
    if len(argv) != 5 or argv[1] not in ("destdir", "deb"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, build, source, version = argv[1], os.path.abspath(argv[2]), os.path.abspath(argv[3]), argv[4]
    base = os.environ.get("TMPDIR", "/tmp")
    if os.path.realpath(base).startswith(os.path.realpath(source) + os.sep):
        base = "/tmp"  # the temporary root must stay in sight when the source folder is hidden
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix=f"vornix-install-{mode}-", dir=base)
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        made = install_destdir(build, root) if mode == "destdir" else build_and_unpack_deb(build, work, root, version)
        if made:
            check_layout(root, source, build, version)
            hidden_source_run(root, source, version, work)
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
    note(f"{mode}: {time.monotonic() - started:.1f} s in all")
    if not failures:
        print(f"ok: {mode}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
