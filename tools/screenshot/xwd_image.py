# SPDX-License-Identifier: MIT
"""Pictures that xwd wrote (TrueColor, 24 or 32 bits per pixel, ZPixmap) as RGB rows, and PNGs of them.

    picture = read_xwd(data)          # raises XwdError on what it cannot read
    picture.colours(limit)            # how many colours, counted up to `limit`
    picture.crop(x, y, width, height) # the RGB bytes of a rectangle
    png_bytes(picture)
"""
import struct
import zlib

HEADER_FIELDS = 25
MAX_SIDE = 16384


class XwdError(Exception):
    pass


class Picture:
    def __init__(self, width, height, rgb):
        self.width = width
        self.height = height
        self.rgb = rgb  # width * height * 3 bytes, row after row

    def crop(self, x, y, width, height):
        """The RGB bytes of the rectangle, cut to the picture's bounds."""
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + width), min(self.height, y + height)
        if x1 <= x0 or y1 <= y0:
            return b""
        line = self.width * 3
        return b"".join(self.rgb[row * line + x0 * 3:row * line + x1 * 3] for row in range(y0, y1))

    def colours(self, limit):
        """The number of distinct colours, counting stops at `limit`."""
        seen = set()
        for at in range(0, len(self.rgb), 3):
            seen.add(self.rgb[at:at + 3])
            if len(seen) >= limit:
                break
        return len(seen)


def channel(mask):
    """(shift, width mask) of a colour mask."""
    shift = 0
    while mask and not mask & 1:
        mask >>= 1
        shift += 1
    return shift, mask


def read_xwd(data):
    if len(data) < HEADER_FIELDS * 4:
        raise XwdError("too short for an xwd header")
    h = struct.unpack(">%dI" % HEADER_FIELDS, data[:HEADER_FIELDS * 4])
    (header_size, version, pixmap_format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_rgb, _entries, ncolors) = h[:20]
    if version != 7 or pixmap_format != 2:
        raise XwdError("not a version 7 ZPixmap xwd file")
    if bits_per_pixel not in (24, 32) or not (0 < width <= MAX_SIDE and 0 < height <= MAX_SIDE):
        raise XwdError("unsupported image: %d bits per pixel, %dx%d" % (bits_per_pixel, width, height))
    start = header_size + ncolors * 12
    step = bits_per_pixel // 8
    if bytes_per_line < width * step or start + bytes_per_line * height > len(data):
        raise XwdError("the image data is truncated")
    channels = [channel(m) for m in (red_mask, green_mask, blue_mask)]
    rgb = bytearray(width * height * 3)
    if all(mask == 0xFF and shift % 8 == 0 for shift, mask in channels):
        # Each channel is one byte of the pixel: copied by slices, row by row.
        offsets = [shift // 8 if byte_order == 0 else step - 1 - shift // 8 for shift, _ in channels]
        for y in range(height):
            line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
            out = y * width * 3
            for c, offset in enumerate(offsets):
                rgb[out + c:out + width * 3:3] = line[offset::step]
        return Picture(width, height, bytes(rgb))
    order = "little" if byte_order == 0 else "big"
    at = 0
    for y in range(height):
        line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
        for x in range(0, width * step, step):
            pixel = int.from_bytes(line[x:x + step], order)
            for shift, mask in channels:
                rgb[at] = ((pixel >> shift) & mask) * 255 // mask if mask else 0
                at += 1
    return Picture(width, height, bytes(rgb))


def png_bytes(picture):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    line = picture.width * 3
    rows = b"".join(b"\0" + picture.rgb[y * line:(y + 1) * line] for y in range(picture.height))
    header = struct.pack(">IIBBBBB", picture.width, picture.height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 6)) +
            chunk(b"IEND", b""))
