#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Loopback web-source comparison: the engine against aria2c from nginx, and nginx plus a seed.

Run by hand (not by CI), from a build of the driver without sanitizers:

  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_TESTS=OFF
  cmake --build build/rel --target engine_fetch leg_launcher
  /usr/bin/python3 bench/http_compare.py --engine build/rel/bench/driver/engine_fetch

One file of random data (1 GiB by default) and its single-file torrent (made with mktorrent) sit in
a temporary folder, served by nginx (nginx-light) on 127.0.0.1 and seeded by python3-libtorrent on
127.0.0.2. Nothing leaves the machine: the seed has DHT, LSD, UPnP/NAT-PMP, PEX and uTP off, and
every program listens on loopback only. In one run:

  engine_http       the engine (engine_fetch, camouflage off) from nginx alone, unlimited; the most
                    connections it held to nginx at once are sampled from /proc/net/tcp
  aria2c_http       aria2c from nginx with that many connections (-x/-s, at most 16)
  engine_http_cap   the engine from nginx alone, nginx limited to --limit-mib MiB/s in all (its
                    per-connection limit_rate is that speed divided by the engine's connections)
  engine_bt_cap     the engine from the seed alone, the seed limited to the same speed (libtorrent's
                    upload rate limit; this kernel has no netem)
  engine_both_cap   the engine from the limited nginx and the limited seed together

For each leg: wall time (start of the process to its exit), throughput, CPU seconds per GB (user +
system from wait4), peak RSS (the client's own: each is started through the leg_launcher beside
engine_fetch) and whether the file is right. Then "RATIO <name> <value>" lines
(higher is better): the engine's HTTP throughput relative to aria2c's (target >= 1), and the
engine's throughput from both limited sources relative to the faster of the two alone (target
>= 1.5). A failed leg is reported and the run goes on; ratios that need it are then left out.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_bench import (ENGINE_IP, GB, HTTP_IP, MIB, SEED_IP, LimitedSeed, Nginx, check_payload,  # noqa: E402
                            engine_argv, failed_leg, keep_or_remove, launcher_beside, make_payload, refill_free_memory,
                            report_failure, run_child, say)


class ConnectionSampler:
    """The most established TCP connections to one local port at once, from /proc/net/tcp."""

    def __init__(self, port):
        self.needle = ":%04X" % port
        self.most = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def count(self):
        n = 0
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                # local address, remote address, state 01 = established
                if fields[1].endswith(self.needle) and fields[3] == "01":
                    n += 1
        return n

    def run(self):
        while not self.done.is_set():
            self.most = max(self.most, self.count())
            time.sleep(0.05)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.most


# ---- the legs

def run_leg(name, launcher, argv, timeout, sample_port=None, mark_text=None):
    os.sync()
    sampler = ConnectionSampler(sample_port) if sample_port else None
    r = run_child(name, launcher, argv, timeout, mark_text)
    r["connections"] = sampler.stop() if sampler else None
    return r


def aria2_argv(folder, url, connections):
    n = str(max(1, min(16, connections)))
    return ["aria2c", "--no-conf=true", "--dir=" + folder, "--out=payload.bin", "--max-connection-per-server=" + n,
            "--split=" + n, "--min-split-size=1M", "--file-allocation=falloc", "--summary-interval=0",
            "--console-log-level=warn", "--disable-ipv6=true", "--allow-overwrite=true", "--auto-file-renaming=false",
            "--interface=" + ENGINE_IP, url]


def report_leg(r, size):
    if report_failure(r, 16):
        return
    extra = []
    if r.get("connections") is not None:
        extra.append("%d connections to nginx at most" % r["connections"])
    if r.get("mark") is not None:
        extra.append("complete after %.2f s" % r["mark"])
    last_status = [line for line in r["output"].splitlines() if line.startswith("status ")]
    if last_status:
        fields = dict(f.split("=", 1) for f in last_status[-1].split()[1:] if "=" in f)
        if "bt" in fields and "http" in fields:
            extra.append("bt=%.0f MiB http=%.0f MiB" % (int(fields["bt"]) / MIB, int(fields["http"]) / MIB))
    say("LEG %-16s wall=%7.2f s  %8.1f MiB/s  cpu/GB=%6.2f s  peak_rss=%7.1f MiB%s"
        % (r["name"], r["wall"], size / r["wall"] / MIB, r["cpu"] / (size / GB), r["rss"] / MIB,
           ("  (%s)" % ", ".join(extra)) if extra else ""))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--engine", help="the engine_fetch program (a build without sanitizers)")
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--limit-mib", type=float, default=32, help="the speed of the limited server and seed, MiB/s")
    p.add_argument("--leg-timeout", type=float, default=300, help="seconds allowed per leg")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = p.parse_args()
    if not args.engine:
        p.error("--engine is required")
    launcher = launcher_beside(args.engine)

    tmp = tempfile.mkdtemp(prefix="http_compare.")
    size = args.size_mib * MIB
    limit = int(args.limit_mib * MIB)
    results = {}
    nginx = None
    limited = None
    seed = None
    try:
        say("making %d MiB of random data and its torrent in %s" % (args.size_mib, tmp))
        www = os.path.join(tmp, "www")
        torrent = os.path.join(tmp, "payload.torrent")
        digest = make_payload(www, torrent, args.size_mib, 18)
        nginx = Nginx(os.path.join(tmp, "nginx"), www, limit)
        url = nginx.url("/payload.bin")
        say("nginx on %s:%d" % (HTTP_IP, nginx.port))

        def leg(name, make):
            folder = os.path.join(tmp, "leg-" + name)
            os.makedirs(folder)
            refill_free_memory(folder, size)
            try:
                r = make(folder)
            except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                r = failed_leg(name, "could not run: %s" % e, connections=None)
            check_payload(r, folder, digest)
            results[name] = r
            report_leg(r, size)
            shutil.rmtree(folder, ignore_errors=True)
            return r

        r = leg("engine_http", lambda folder: run_leg(
            "engine_http", launcher, engine_argv(args, torrent, folder, [url]), args.leg_timeout + 10, nginx.port,
            "complete "))
        connections = r["connections"] or 1
        leg("aria2c_http", lambda folder: run_leg(
            "aria2c_http", launcher, aria2_argv(folder, url, connections), args.leg_timeout, nginx.port))

        # The server's limit is a total: nginx limits each connection, so each gets its share.
        nginx.stop()
        limited = Nginx(os.path.join(tmp, "nginx-limited"), www, max(1, limit // connections))
        nginx = None
        limited_url = limited.url("/limited/payload.bin")
        seed = LimitedSeed(torrent, www, limit)
        say("limited legs: %.1f MiB/s from nginx (%d connections of %.1f MiB/s) and from the seed on %s:%d"
            % (limit / MIB, connections, limit / connections / MIB, SEED_IP, seed.port))
        node = "btnode://%s:%d" % (SEED_IP, seed.port)
        leg("engine_http_cap", lambda folder: run_leg(
            "engine_http_cap", launcher, engine_argv(args, torrent, folder, [limited_url]), args.leg_timeout + 10,
            limited.port, "complete "))
        leg("engine_bt_cap", lambda folder: run_leg(
            "engine_bt_cap", launcher, engine_argv(args, torrent, folder, [node]), args.leg_timeout + 10, None,
            "complete "))
        leg("engine_both_cap", lambda folder: run_leg(
            "engine_both_cap", launcher, engine_argv(args, torrent, folder, [limited_url, node]),
            args.leg_timeout + 10, limited.port, "complete "))
    finally:
        for server in (seed, nginx, limited):
            if server is not None:
                server.stop()
        keep_or_remove(tmp, args.keep)
    report_ratios(results)
    return 0


def report_ratios(results):
    good = {name: r for name, r in results.items() if r["ok"] and r["correct"]}

    def ratio(name, numerator, denominator):
        missing = [n for n in numerator + denominator if n not in good]
        if missing:
            say("no RATIO %s: the %s leg failed" % (name, ", ".join(missing)))
            return
        # Throughput of one size is the inverse of the wall time.
        fastest_other = min(good[n]["wall"] for n in denominator)
        say("RATIO %s %.3f" % (name, fastest_other / good[numerator[0]]["wall"]))

    ratio("engine_http_throughput_vs_aria2c", ["engine_http"], ["aria2c_http"])
    ratio("engine_http_plus_seed_vs_faster_alone", ["engine_both_cap"], ["engine_http_cap", "engine_bt_cap"])


if __name__ == "__main__":
    sys.exit(main())
