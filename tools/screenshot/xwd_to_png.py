#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Converts a screenshot that xwd wrote (TrueColor, 24 or 32 bits per pixel, ZPixmap) into a PNG.

    xwd_to_png.py IN.xwd OUT.png
"""
import os
import sys

# Leave no byte code of the module next door in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xwd_image  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("xwd_to_png: usage: xwd_to_png.py IN.xwd OUT.png\n")
        return 1
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        picture = xwd_image.read_xwd(data)
    except xwd_image.XwdError as e:
        sys.stderr.write("xwd_to_png: %s\n" % e)
        return 1
    with open(sys.argv[2], "wb") as f:
        f.write(xwd_image.png_bytes(picture))
    return 0


sys.exit(main())
