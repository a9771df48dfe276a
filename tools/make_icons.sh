#!/usr/bin/env bash
# Regenerates the program's artwork in icons/ from one drawing (ImageMagick + Python 3).
# The outputs are committed; the build only embeds them.
set -euo pipefail
cd "$(dirname "$0")/../icons"
convert -size 256x256 xc:none -fill '#7c3aed' -draw 'roundrectangle 16,16 240,240 56,56' \
  -fill '#f5f3ff' -draw 'circle 128,104 128,64' -draw 'polygon 104,120 152,120 164,200 92,200' \
  -define png:color-type=6 mark-256.png
for s in 16 24 32 48 64 128; do convert mark-256.png -resize ${s}x${s} -define png:color-type=6 "mark-$s.png"; done
cp mark-32.png 32x32.png
cp mark-128.png 128x128.png
convert mark-256.png -define png:color-type=6 128x128@2x.png
# Tray: 44 x 44 straight RGBA, rows top to bottom (7,744 bytes).
convert mark-256.png -resize 44x44 -depth 8 rgba:tray-44x44.rgba
# Drag image: 64 x 64, every pixel opaque: the mark on a dark square.
convert -size 64x64 xc:'#0d0d0d' \( mark-256.png -resize 52x52 \) -gravity center -composite \
  -alpha off -alpha set -channel A -evaluate set 100% +channel -depth 8 -define png:color-type=6 drag-64x64.png
python3 - <<'PY'
import struct, subprocess
def rgba(path, size):
    return subprocess.run(['convert', path, '-resize', f'{size}x{size}', '-depth', '8', 'rgba:-'],
                          check=True, capture_output=True).stdout
images = []
for size in (16, 24, 32, 48, 64, 128, 256):
    px = rgba('mark-256.png', size)
    rows = [px[r*size*4:(r+1)*size*4] for r in range(size)]
    bgra = b''.join(bytes(b for i in range(0, len(row), 4) for b in (row[i+2], row[i+1], row[i], row[i+3]))
                    for row in reversed(rows))
    stride = (size + 31) // 32 * 4
    mask = b''
    for row in reversed(rows):
        bits = bytearray(stride)
        for c in range(size):
            if row[c*4+3] == 0:
                bits[c // 8] |= 0x80 >> (c % 8)
        mask += bytes(bits)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, len(bgra) + len(mask), 0, 0, 0, 0)
    images.append((size, header + bgra + mask))
out = struct.pack('<HHH', 0, 1, len(images))
offset = 6 + 16 * len(images)
for size, data in images:
    out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
out += b''.join(data for _, data in images)
open('icon.ico', 'wb').write(out)
PY
rm -f mark-16.png mark-24.png mark-48.png mark-64.png mark-128.png mark-32.png
