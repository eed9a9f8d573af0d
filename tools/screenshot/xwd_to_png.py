#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Converts a screenshot that xwd wrote (TrueColor, 24 or 32 bits per pixel, ZPixmap) into a PNG.

    xwd_to_png.py IN.xwd OUT.png
"""
import struct
import sys
import zlib

HEADER_FIELDS = 25
MAX_SIDE = 16384


def fail(text):
    sys.stderr.write("xwd_to_png: %s\n" % text)
    sys.exit(1)


def shift_of(mask):
    shift = 0
    while mask and not mask & 1:
        mask >>= 1
        shift += 1
    return shift, mask


def convert(data):
    if len(data) < HEADER_FIELDS * 4:
        fail("too short for an xwd header")
    h = struct.unpack(">%dI" % HEADER_FIELDS, data[:HEADER_FIELDS * 4])
    (header_size, version, pixmap_format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_rgb, _entries, ncolors) = h[:20]
    if version != 7 or pixmap_format != 2:
        fail("not a version 7 ZPixmap xwd file")
    if bits_per_pixel not in (24, 32) or not (0 < width <= MAX_SIDE and 0 < height <= MAX_SIDE):
        fail("unsupported image: %d bits per pixel, %dx%d" % (bits_per_pixel, width, height))
    start = header_size + ncolors * 12
    step = bits_per_pixel // 8
    if bytes_per_line < width * step or start + bytes_per_line * height > len(data):
        fail("the image data is truncated")
    order = "little" if byte_order == 0 else "big"
    channels = [shift_of(m) for m in (red_mask, green_mask, blue_mask)]
    rows = bytearray()
    for y in range(height):
        line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
        rows.append(0)
        for x in range(0, width * step, step):
            pixel = int.from_bytes(line[x:x + step], order)
            for shift, mask in channels:
                value = (pixel >> shift) & mask
                rows.append(value * 255 // mask if mask else 0)
    return width, height, bytes(rows)


def png(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b"")


def main():
    if len(sys.argv) != 3:
        fail("usage: xwd_to_png.py IN.xwd OUT.png")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    width, height, rows = convert(data)
    with open(sys.argv[2], "wb") as f:
        f.write(png(width, height, rows))


main()
