#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Loopback comparison of the job's seven parts fetched together against the same seven one after
another, each part from one libtorrent seed and one nginx as the program fetches its parts.

Run by hand (not by CI), from a build of the driver without sanitizers:

  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DENABLE_TESTS=OFF
  cmake --build build/rel --target engine_fetch leg_launcher
  /usr/bin/python3 bench/parts_compare.py --engine build/rel/bench/driver/engine_fetch

Seven files of random data in the demo job's proportions (a small installer, then 3, 4, 4, 4, 4
and 4 MiB, each of these times --scale) and their torrents (256 KiB pieces, made with mktorrent)
sit in a temporary folder, served by nginx (nginx-light) on 127.0.0.1 and seeded by one
python3-libtorrent session on 127.0.0.2 (DHT, LSD, UPnP/NAT-PMP, PEX and uTP off). Every task's
source list is its part's URL on nginx and the seed's address, as the program gives a part its URL
and its peers. In one run:

  together     one engine (engine_fetch with seven --torrent) fetches all seven parts at once
  one_by_one   one engine per part, the seven one after another (the times and CPU summed, the
               largest peak RSS)

For each leg: wall time (start of the process to its exit), throughput, CPU seconds per GB (user +
system from wait4), peak RSS (the engine's own: it is started through the leg_launcher beside
engine_fetch) and whether the files are right. Then "RATIO <name> <value>" lines
(higher is better): the throughput of the seven together relative to one after another (target
>= 1), its CPU per GB the same way, and the peak RSS budget of the seven together (seven write-back
caches of 16 MiB plus 32 MiB) relative to its peak RSS (target >= 1).
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_bench import (GB, MIB, SEED_IP, LimitedSeed, Nginx, engine_argv, failed_leg, keep_or_remove,  # noqa: E402
                            launcher_beside, refill_free_memory, report_failure, run_child, say, sha1_of)

# The demo job's parts 2 to 7 in MiB (part 1 is its small installer).
DATA_SIZES_MIB = [3, 4, 4, 4, 4, 4]
INSTALLER_BYTES = 16384
# A task's write-back cache: the default 64 cache units of 256 KiB.
CACHE_BYTES = 64 * 256 * 1024
RSS_SLACK_BYTES = 32 * MIB


def make_parts(www, torrents, scale):
    """The seven files in `www` and their torrents in `torrents`; answers [(name, size, sha1)]."""
    os.makedirs(www)
    os.makedirs(torrents)
    sizes = [INSTALLER_BYTES] + [max(1, int(s * MIB * scale)) for s in DATA_SIZES_MIB]
    parts = []
    for i, size in enumerate(sizes):
        name = "part%d.bin" % (i + 1)
        path = os.path.join(www, name)
        h = hashlib.sha1()
        with open(path, "wb") as f:
            left = size
            while left > 0:
                block = os.urandom(min(left, MIB))
                h.update(block)
                f.write(block)
                left -= len(block)
        # The announce URL is never reached: the engine dials the seed directly.
        subprocess.run(["mktorrent", "-l", "18", "-a", "http://127.0.0.1:9/announce", "-o",
                        os.path.join(torrents, name + ".torrent"), path], check=True, stdout=subprocess.DEVNULL)
        parts.append((name, size, h.hexdigest()))
    return parts


def parts_correct(folder, parts):
    return all(os.path.isfile(os.path.join(folder, name)) and sha1_of(os.path.join(folder, name)) == digest
               for name, _, digest in parts)


# ---- the legs

class Args:
    def __init__(self, engine, leg_timeout):
        self.engine = engine
        self.leg_timeout = leg_timeout


def task_options(torrent, sources):
    argv = ["--torrent", torrent]
    for s in sources:
        argv += ["--source", s]
    return argv


def run_together(args, parts, torrents, sources_of, folder):
    first = parts[0][0]
    argv = engine_argv(Args(args.engine, args.leg_timeout), os.path.join(torrents, first + ".torrent"), folder,
                       sources_of(first))
    for name, _, _ in parts[1:]:
        argv += task_options(os.path.join(torrents, name + ".torrent"), sources_of(name))
    os.sync()
    r = run_child("together", args.launcher, argv, args.leg_timeout + 10)
    r["correct"] = r["ok"] and parts_correct(folder, parts)
    return r


def run_one_by_one(args, parts, torrents, sources_of, folder):
    total = {"name": "one_by_one", "ok": True, "wall": 0.0, "cpu": 0.0, "rss": 0, "code": 0, "mark": None,
             "output": ""}
    os.sync()
    for name, _, _ in parts:
        argv = engine_argv(Args(args.engine, args.leg_timeout), os.path.join(torrents, name + ".torrent"), folder,
                           sources_of(name))
        r = run_child("one_by_one", args.launcher, argv, args.leg_timeout + 10)
        total["wall"] += r["wall"]
        total["cpu"] += r["cpu"]
        total["rss"] = max(total["rss"], r["rss"])
        total["output"] += r["output"]
        if not r["ok"]:
            total.update(ok=False, code=r["code"])
            break
    total["correct"] = total["ok"] and parts_correct(folder, parts)
    return total


def report_leg(r, size):
    if report_failure(r, 10):
        return
    say("LEG %-10s wall=%7.2f s  %8.1f MiB/s  cpu/GB=%6.2f s  peak_rss=%7.1f MiB"
        % (r["name"], r["wall"], size / r["wall"] / MIB, r["cpu"] / (size / GB), r["rss"] / MIB))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--engine", help="the engine_fetch program (a build without sanitizers)")
    p.add_argument("--scale", type=float, default=32, help="multiplies the sizes of parts 2 to 7")
    p.add_argument("--leg-timeout", type=float, default=300, help="seconds allowed per leg")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = p.parse_args()
    if not args.engine:
        p.error("--engine is required")
    args.launcher = launcher_beside(args.engine)
    if not 0 < args.scale < 1024:
        p.error("--scale must be above 0 and below 1024")

    tmp = tempfile.mkdtemp(prefix="parts_compare.")
    nginx = None
    seed = None
    results = {}
    try:
        www = os.path.join(tmp, "www")
        torrents = os.path.join(tmp, "torrents")
        parts = make_parts(www, torrents, args.scale)
        size = sum(s for _, s, _ in parts)
        say("seven parts of %.1f MiB in all (scale %g) in %s" % (size / MIB, args.scale, tmp))
        nginx = Nginx(os.path.join(tmp, "nginx"), www, 0)
        seed = LimitedSeed([os.path.join(torrents, name + ".torrent") for name, _, _ in parts], www, 0)
        say("nginx on %s, the seed on %s:%d" % (nginx.url("/"), SEED_IP, seed.port))

        def sources_of(name):
            return [nginx.url("/" + name), "btnode://%s:%d" % (SEED_IP, seed.port)]

        for name, run in (("together", run_together), ("one_by_one", run_one_by_one)):
            folder = os.path.join(tmp, "leg-" + name)
            os.makedirs(folder)
            refill_free_memory(folder, size)
            try:
                r = run(args, parts, torrents, sources_of, folder)
            except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                r = failed_leg(name, "could not run: %s" % e, correct=False)
            results[name] = r
            report_leg(r, size)
            shutil.rmtree(folder, ignore_errors=True)
    finally:
        if seed is not None:
            seed.stop()
        if nginx is not None:
            nginx.stop()
        keep_or_remove(tmp, args.keep)
    report_ratios(results)
    return 0


def report_ratios(results):
    good = {name: r for name, r in results.items() if r["ok"] and r["correct"]}
    together = good.get("together")
    alone = good.get("one_by_one")
    if together is None or alone is None:
        say("no RATIO lines: the %s leg failed" % ("together" if together is None else "one_by_one"))
        return
    # Both legs move the same bytes: throughput goes with the inverse of the wall time.
    say("RATIO parts_together_throughput_vs_one_by_one %.3f" % (alone["wall"] / together["wall"]))
    say("RATIO parts_together_cpu_per_gb_vs_one_by_one %.3f" % (alone["cpu"] / max(together["cpu"], 1e-6)))
    budget = 7 * CACHE_BYTES + RSS_SLACK_BYTES
    say("RATIO parts_together_rss_budget_vs_peak_rss %.3f" % (budget / max(together["rss"], 1)))


if __name__ == "__main__":
    sys.exit(main())
