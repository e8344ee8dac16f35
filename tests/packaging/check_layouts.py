#!/usr/bin/env python3
"""Installs both layouts that cmake/Packaging.cmake describes into a temporary
folder and checks them against what the program expects at run time:

- the Linux layout (component app): the command, the assets, the desktop
  entry with its icon, the copyright file;
- the macOS bundle (component macos_bundle, installable here on request):
  Info.plist parses and holds the keys the app needs, the executable and the
  icon it names exist, the .icns is well formed, Resources/assets is there.

Each installed binary is then asked for -h from "/" with a home folder of
the test's own: its defaults must be the assets installed beside it and the
user's settings folder, which is how the program finds its place.

usage: check_layouts.py CMAKE BUILD_DIR VERSION"""
import os
import plistlib
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what)


def png_size(data):
    """(width, height) of a PNG file's bytes, or None."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


ICNS_SIZES = {b"icp4": 16, b"icp5": 32, b"icp6": 64, b"ic07": 128, b"ic08": 256,
              b"ic09": 512, b"ic10": 1024, b"ic11": 32, b"ic12": 64, b"ic13": 256, b"ic14": 512}


def check_icns(path):
    data = path.read_bytes()
    check(data[:4] == b"icns", "%s starts with 'icns'" % path.name)
    check(struct.unpack(">I", data[4:8])[0] == len(data), "%s: the header's length is the file's" % path.name)
    at, kinds = 8, []
    while at + 8 <= len(data):
        kind, length = data[at:at + 4], struct.unpack(">I", data[at + 4:at + 8])[0]
        check(length >= 8 and at + length <= len(data), "%s: entry %r fits in the file" % (path.name, kind))
        if length < 8:
            break
        body = data[at + 8:at + length]
        want = ICNS_SIZES.get(kind)
        check(want is not None, "%s: entry type %r is a PNG type" % (path.name, kind))
        check(png_size(body) == (want, want), "%s: entry %r is a %sx%s PNG" % (path.name, kind, want, want))
        kinds.append(kind)
        at += length
    check(at == len(data), "%s: entries end at the end of the file" % path.name)
    check(b"ic07" in kinds and b"ic10" in kinds, "%s holds the 128 and 1024 pixel pictures" % path.name)


def install(cmake, build, prefix, component):
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix), "--component", component],
                   check=True, stdout=subprocess.DEVNULL)


def help_of(binary, home):
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home)}
    p = subprocess.run([str(binary), "-h"], cwd="/", env=env, capture_output=True, text=True, timeout=30)
    check(p.returncode == 0, "%s -h exits 0" % binary)
    return p.stderr


def main():
    cmake, build, version = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        home = tmp / "home"
        user_folder = home / ".config" / "brimlet-server"

        # Linux: what the .deb holds, at /usr.
        usr = tmp / "deb" / "usr"
        install(cmake, build, usr, "app")
        binary = usr / "bin" / "brimlet-server"
        check(os.access(binary, os.X_OK), "bin/brimlet-server is executable")
        check((usr / "share/brimlet-server/assets/index.html").is_file(), "share/brimlet-server/assets/index.html")
        check((usr / "share/doc/brimlet-server/copyright").is_file(), "share/doc/brimlet-server/copyright")
        entry = dict(line.split("=", 1) for line in
                     (usr / "share/applications/brimlet-server.desktop").read_text().splitlines() if "=" in line)
        check(entry.get("Name") == "Brimlet Server", "desktop entry Name")
        check(entry.get("Exec") == "brimlet-server", "desktop entry runs the command on PATH")
        icon = usr / "share/icons/hicolor/256x256/apps" / (entry.get("Icon", "") + ".png")
        check(icon.is_file() and png_size(icon.read_bytes()) == (256, 256), "desktop entry's icon is a 256x256 PNG")
        text = help_of(binary, home)
        check('(default "%s")' % (usr / "share/brimlet-server/assets") in text, "installed: assets default\n" + text)
        check("Settings folder: %s\n" % user_folder in text, "installed: the user's settings folder\n" + text)

        # macOS: the app bundle.
        install(cmake, build, tmp / "mac", "macos_bundle")
        contents = tmp / "mac" / "Brimlet Server.app" / "Contents"
        with open(contents / "Info.plist", "rb") as f:
            plist = plistlib.load(f)
        check(plist.get("LSUIElement") is True, "Info.plist: LSUIElement is true (no Dock icon)")
        check(plist.get("CFBundleName") == "Brimlet Server", "Info.plist: CFBundleName")
        check(plist.get("CFBundlePackageType") == "APPL", "Info.plist: CFBundlePackageType")
        check("." in plist.get("CFBundleIdentifier", ""), "Info.plist: a reverse-DNS CFBundleIdentifier")
        check(plist.get("CFBundleShortVersionString") == version, "Info.plist: CFBundleShortVersionString")
        check(plist.get("CFBundleVersion") == version, "Info.plist: CFBundleVersion")
        check(plist.get("LSMinimumSystemVersion", "").replace(".", "").isdigit(), "Info.plist: LSMinimumSystemVersion")
        exe = contents / "MacOS" / plist.get("CFBundleExecutable", "?")
        check(os.access(exe, os.X_OK), "Info.plist's CFBundleExecutable is in Contents/MacOS")
        icns = contents / "Resources" / plist.get("CFBundleIconFile", "?")
        check(icns.is_file(), "Info.plist's CFBundleIconFile is in Contents/Resources")
        if icns.is_file():
            check_icns(icns)
        check((contents / "Resources/assets/index.html").is_file(), "Contents/Resources/assets/index.html")
        text = help_of(exe, home)
        check('(default "%s")' % (contents / "Resources/assets") in text, "bundled: assets default\n" + text)
        check("Settings folder: %s\n" % user_folder in text, "bundled: the user's settings folder\n" + text)

    if FAILURES:
        sys.exit(1)
    print("both layouts as the program expects them")


if __name__ == "__main__":
    main()
