#!/bin/sh
# Renders icon.svg into the package icons beside it and the page's logo. Run it
# after changing the drawing and commit the results, so that the build
# needs neither tool. Needs rsvg-convert (Debian: librsvg2-bin) and python3.
set -eu
cd "$(dirname "$0")"
render() { rsvg-convert --width "$1" --height "$1" --format png --output "$2" icon.svg; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
render 512 icon.png
# The settings page's logo (sidebar and setup header) is the same drawing.
render 80 ../../ui/logo.png
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 24 32 48 64 128 256; do render "$size" "$tmp/$size.png"; done
# An ICO whose images are PNGs (allowed since Windows Vista): the header,
# one directory entry per size (0 stands for 256), then the PNG bytes.
python3 - "$tmp" icon.ico <<'PY'
import os, struct, sys
src, out = sys.argv[1], sys.argv[2]
sizes = [16, 24, 32, 48, 64, 128, 256]
blobs = [open(os.path.join(src, f"{s}.png"), "rb").read() for s in sizes]
offset = 6 + 16 * len(sizes)
head = struct.pack("<HHH", 0, 1, len(sizes))
entries = b""
for s, b in zip(sizes, blobs):
    entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(b), offset)
    offset += len(b)
with open(out, "wb") as f:
    f.write(head + entries + b"".join(blobs))
PY
