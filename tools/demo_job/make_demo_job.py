#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes the demo job folder: seven parts of deterministic content under parts/, their torrents
(made with mktorrent), MD5s, job.ini and the resource list the demo origin serves.

    make_demo_job.py --out DIR [--scale N]

Part 0 is a small POSIX sh script, the stand-in installer: it appends one line to
"demo_installer_ran.txt" in its working directory. Parts 1 to 6 are seeded pseudo-random bytes of
3, 4, 4, 4, 4 and 4 MiB, each multiplied by --scale (for benchmarks). The same inputs give
byte-identical files.
"""
import argparse
import hashlib
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

# The builder next door writes and checks the job folder; leave no byte code in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "job_table"))
import make_job_table  # noqa: E402

HTTP = "127.0.0.1:18080"
TRACKER = "127.0.0.1:18069"
STATS = "127.0.0.1:18090"
SEED = "127.0.0.2:18201"
ANNOUNCE = [f"http://{TRACKER}/announce", f"udp://{TRACKER}"]
PIECE_LENGTH_LOG2 = 18  # 256 KiB
MIB = 1 << 20

GAME = "VORNA150108"
NAMES = [f"{GAME}_Setup.sh", f"{GAME}_Data.zip"] + [f"{GAME}_Data{n:02d}.cab" for n in range(1, 6)]
DATA_SIZES_MIB = [3, 4, 4, 4, 4, 4]  # parts 1 to 6

INSTALLER = """#!/bin/sh
# Stand-in installer of the demo job: records each run in its working directory.
printf '%s\\n' "VORNA150108 demo installer ran" >> demo_installer_ran.txt
exit 0
"""


def part_url(i):
    return f"http://{HTTP}/1/{i}/{NAMES[i]}"


def write_random(path, size, seed):
    """`size` bytes from a generator seeded with `seed`, in fixed 1 MiB draws."""
    rng = random.Random(seed)
    digest = hashlib.md5()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = rng.randbytes(min(left, MIB))
            f.write(chunk)
            digest.update(chunk)
            left -= len(chunk)
    return digest.hexdigest()


def make_torrent(mktorrent, part_path, name, work):
    out = os.path.join(work, name + ".torrent")
    argv = [mktorrent, "-d", "-l", str(PIECE_LENGTH_LOG2), "-n", name, "-o", out, "-t", "1"]
    for url in ANNOUNCE:
        argv += ["-a", url]
    argv.append(part_path)
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    if done.returncode != 0:
        raise make_job_table.JobError(f"mktorrent failed for {name}: {done.stdout.decode(errors='replace')}")
    with open(out, "rb") as f:
        return f.read()


def resource_list():
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<project>", "  <configs>",
             "    <p2p-switch>on</p2p-switch>", "    <expire-info>", "      <expired>false</expired>",
             "    </expire-info>", "  </configs>", "  <resources>"]
    for i, name in enumerate(NAMES):
        lines += [f'    <resource id="{i + 1}" task="{part_url(i)}">',
                  f'      <cdn id="1" name="demo" middle-dir="/1/{i}/" file-name="{name}" open="1">',
                  f"        <ip>{HTTP}</ip>", "      </cdn>", "    </resource>"]
    lines += ["  </resources>", "</project>"]
    return ("\n".join(lines) + "\n").encode("utf-8")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True, help="the job folder to write")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the sizes of parts 1 to 6")
    parser.add_argument("--mktorrent", default=shutil.which("mktorrent"), help="the mktorrent program")
    args = parser.parse_args(argv)
    if not args.mktorrent:
        print("make_demo_job: mktorrent not found (Debian package mktorrent)", file=sys.stderr)
        return 2
    if not (math.isfinite(args.scale) and 0 < args.scale < 1024):
        print("make_demo_job: --scale must be above 0 and below 1024", file=sys.stderr)
        return 2
    sizes = [int(s * MIB * args.scale) for s in DATA_SIZES_MIB]
    if not all(1 <= s <= 0xFFFFFFFF for s in sizes):
        print("make_demo_job: --scale must keep every part between 1 byte and 4 GiB", file=sys.stderr)
        return 2

    parts_dir = os.path.join(args.out, "parts")
    os.makedirs(parts_dir, exist_ok=True)
    parts = []
    with tempfile.TemporaryDirectory(prefix="demo-job-") as work:
        for i, name in enumerate(NAMES):
            path = os.path.join(parts_dir, name)
            temp = path + ".tmp"
            if i == 0:
                with open(temp, "wb") as f:
                    f.write(INSTALLER.encode("utf-8"))
                md5 = hashlib.md5(INSTALLER.encode("utf-8")).hexdigest()
                os.chmod(temp, 0o755)
            else:
                md5 = write_random(temp, sizes[i - 1], 0x70A1 + i)
                os.chmod(temp, 0o644)
            os.replace(temp, path)
            parts.append({"name": name, "url": part_url(i), "md5": md5, "size": None,
                          "torrent": make_torrent(args.mktorrent, path, name, work)})
    with open(os.path.join(args.out, "resourcelist.xml"), "wb") as f:
        f.write(resource_list())
    texts = dict(make_job_table.DEFAULT_TEXTS)
    texts.update(ResourceListUrl=f"http://{HTTP}/resourcelist.xml", ListenAddress="127.0.0.1",
                 UpnpInterface="127.0.0.1", TelemetryServer=f"http://{STATS}")
    origin = ("Origin", [("Http", HTTP), ("Tracker", TRACKER), ("Stats", STATS), ("Seed", SEED),
                         ("SeedWhole", "1,2,3"), ("SeedPartial", "4,5"), ("PartsDir", "parts")])
    try:
        make_job_table.write_job_folder(args.out, parts, texts, extra_sections=[origin])
    except make_job_table.JobError as e:
        print(f"make_demo_job: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
