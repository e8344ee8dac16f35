#!/usr/bin/env python3
"""Draws the application icon from the tray icon's logo (the ring around a
bold lowercase "b" of scripts/make-tray-icon.py), dark on a white disc, and
writes packaging/linux/brimlet-server.png (256x256, for the desktop entry)
and packaging/macos/BrimletServer.icns (16 to 1024 pixels). Uses zlib only.

An .icns file is the magic "icns" and the file's length, then one entry per
picture: a four-letter type, the entry's length (header included) and, for
the types used here, a whole PNG file."""
import importlib.util
import struct
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("tray", ROOT / "scripts/make-tray-icon.py")
tray = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tray)

INK = (0x22, 0x22, 0x28)
DISC = (0xFF, 0xFF, 0xFF)
ICNS_TYPES = [(b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128),
              (b"ic08", 256), (b"ic09", 512), (b"ic10", 1024)]


def rgba(size):
    """RGBA rows of the logo at `size` pixels, in the tray icon's 44-unit space."""
    sub = 4 if size <= 256 else 2
    scale = tray.SIZE / size
    c = tray.SIZE / 2
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            ink = disc = 0
            for i in range(sub):
                for j in range(sub):
                    x = (px + (i + 0.5) / sub) * scale
                    y = (py + (j + 0.5) / sub) * scale
                    if (x - c) ** 2 + (y - c) ** 2 <= 21.9 ** 2:
                        disc += 1
                        ink += tray.inside(x, y)
            n = sub * sub
            a = disc / n
            k = ink / disc if disc else 0
            row += bytes(round(INK[ch] * k + DISC[ch] * (1 - k)) for ch in range(3))
            row.append(round(a * 255))
        rows.append(bytes(row))
    return rows


def png(size):
    raw = b"".join(b"\x00" + row for row in rgba(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + tray.chunk(b"IHDR", header) +
            tray.chunk(b"IDAT", zlib.compress(raw, 9)) + tray.chunk(b"IEND", b""))


def icns(pictures):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in pictures)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    pictures = {size: png(size) for _, size in ICNS_TYPES}
    (ROOT / "packaging/linux/brimlet-server.png").write_bytes(pictures[256])
    data = icns([(kind, pictures[size]) for kind, size in ICNS_TYPES])
    (ROOT / "packaging/macos/BrimletServer.icns").write_bytes(data)
    print("app icons: png %d bytes, icns %d bytes" % (len(pictures[256]), len(data)))


if __name__ == "__main__":
    main()
