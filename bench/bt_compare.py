#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Loopback download comparison: the engine against aria2c, transmission-cli and libtorrent.

Run by hand (not by CI), as root (the transmission leg needs a network namespace), from a
build of the driver without sanitizers:

  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_TESTS=OFF
  cmake --build build/rel --target engine_fetch leg_launcher
  /usr/bin/python3 bench/bt_compare.py --engine build/rel/bench/driver/engine_fetch

One torrent of random data (1 GiB by default, made with mktorrent in a temporary folder) is seeded
by python3-libtorrent on 127.0.0.2. In turn the engine (engine_fetch, camouflage off), aria2c,
transmission-cli and a libtorrent leecher each download it into a fresh folder. transmission does
not dial 127.x peers, so its leg runs in a private network namespace with addresses outside 127/8
on lo, with a seed of its own inside. Every client has DHT, LSD, UPnP/NAT-PMP and PEX off; each leg
is bounded in time; nothing leaves the machine.

For each leg: wall time (start of the process to its exit; transmission never exits by itself, so
there it is the time to its first "Seeding"), throughput, CPU seconds per GB (user + system of the
client's process from wait4) and peak RSS (its ru_maxrss; every client is started through the
leg_launcher beside engine_fetch, so that the figure is the client's own and not the runner's
memory carried across exec; libtorrent writes through mmap, so its figure counts the pages of the
payload it maps, page cache more than memory of its own), the seed's CPU share during the leg
(close to 100% of a core means the seed, not the client, set the pace) and whether the data is
correct. Then "RATIO <name> <value>" lines: the engine's throughput relative to each client, its
CPU per GB relative to aria2c's and its peak RSS relative to each (for these two, below 1 means
the engine uses less). A failed leg is reported and
the run goes on; ratios that need it are then left out.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_bench import (GB, PYTHON, SEED_IP, add_torrent, check_payload, engine_argv, failed_leg,  # noqa: E402
                            free_port, keep_or_remove, launcher_beside, lt_settings, make_payload, refill_free_memory,
                            report_failure, run_child, say, start_seed, stop_child)

ARIA2_IP = "127.0.0.4"
LT_LEECH_IP = "127.0.0.5"
NS_SEED_IP = "10.99.0.2"
NS_LEECH_IP = "10.99.0.3"


# ---- the libtorrent peers (this script run again with --role)

def run_lt_peer(args):
    import libtorrent as lt
    ses = lt.session(lt_settings(args.listen, args.port, {
        "ignore_limits_on_local_network": True,
        "min_reconnect_time": 1,
        "user_agent": "bench-peer",
    }))
    handle = add_torrent(ses, args.torrent, args.save)
    say("listening %d" % ses.listen_port())
    wanted = [(p.rpartition(":")[0], int(p.rpartition(":")[2])) for p in args.peer]
    wanted_lock = threading.Lock()

    # The parent adds peers to dial as "connect <ip> <port>" lines; each is dialled again until a
    # connection with that address stands, so that a client that was not yet listening is not lost.
    def read_commands():
        for line in sys.stdin:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "connect":
                with wanted_lock:
                    wanted.append((parts[1], int(parts[2])))
    threading.Thread(target=read_commands, daemon=True).start()

    deadline = time.monotonic() + args.timeout
    seeding = False
    dialled = {}
    while time.monotonic() < deadline:
        connected = {p.ip for p in handle.get_peer_info()}
        with wanted_lock:
            wanted[:] = [peer for peer in wanted if peer not in connected]
            targets = list(wanted)
        now = time.monotonic()
        for peer in targets:
            # libtorrent waits min_reconnect_time after a refused dial, so it is asked to dial only
            # once the client's port accepts (a bare probe connection), then again every 2 s.
            if now - dialled.get(peer, -10) < 2:
                continue
            try:
                socket.create_connection(peer, timeout=0.2).close()
            except OSError:
                continue
            dialled[peer] = now
            handle.connect_peer(peer)
        if not seeding and handle.status().is_seeding:
            seeding = True
            # The seed has checked its data by now, so no leg pays for that check.
            say("finished" if args.role == "lt-leech" else "seeding")
            if args.role == "lt-leech":
                return 0
        time.sleep(0.02)
    say("timeout")
    return 2


# ---- the legs

def cpu_seconds_of(pid):
    """utime + stime of a running process, from /proc."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


class Seed:
    """A libtorrent seed process; `connect` makes it dial a leecher."""

    def __init__(self, torrent, data_dir, ip, timeout, prefix=()):
        self.port = free_port(ip) if not prefix else 51500
        self.proc = start_seed(
            list(prefix) + [PYTHON, os.path.abspath(__file__), "--role", "lt-seed", "--torrent", torrent,
                            "--save", data_dir, "--listen", ip, "--port", str(self.port),
                            "--timeout", str(timeout)],
            subprocess.PIPE)
        self.ip = ip

    def connect(self, ip, port):
        self.proc.stdin.write("connect %s %d\n" % (ip, port))
        self.proc.stdin.flush()

    def cpu(self):
        return cpu_seconds_of(self.proc.pid)

    def stop(self):
        stop_child(self.proc)


def run_leg(name, launcher, argv, seed, leecher_address, deadline_seconds, mark_text=None, stop_on_mark=False):
    """Starts the client, lets the seed dial it when given an address, and measures it."""
    os.sync()
    seed_cpu_before = seed.cpu()

    def dial():
        if leecher_address is not None:
            seed.connect(*leecher_address)

    r = run_child(name, launcher, argv, deadline_seconds, mark_text, stop_on_mark, dial)
    r["seed_cpu"] = seed.cpu() - seed_cpu_before
    return r


class Namespace:
    """A private network namespace with lo up and two addresses outside 127/8."""

    def __init__(self):
        self.name = "btcmp%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        try:
            subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
            for ip in (NS_SEED_IP, NS_LEECH_IP):
                subprocess.run(["ip", "-n", self.name, "addr", "add", ip + "/32", "dev", "lo"], check=True)
        except subprocess.CalledProcessError:
            self.remove()
            raise

    def prefix(self):
        # ip netns exec enters the namespace and execs the program: the child is the client itself.
        return ["ip", "netns", "exec", self.name]

    def remove(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


def transmission_config(folder, download_dir, port):
    os.makedirs(folder, exist_ok=True)
    settings = {
        "dht-enabled": False, "lpd-enabled": False, "pex-enabled": False, "utp-enabled": False,
        "port-forwarding-enabled": False, "encryption": 0, "peer-port": port, "peer-port-random-on-start": False,
        "bind-address-ipv4": NS_LEECH_IP, "download-dir": download_dir, "incomplete-dir-enabled": False,
        "speed-limit-down-enabled": False, "speed-limit-up-enabled": False, "blocklist-enabled": False,
        "message-level": 1, "rename-partial-files": False, "start-added-torrents": True,
    }
    with open(os.path.join(folder, "settings.json"), "w") as f:
        json.dump(settings, f)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--engine", help="the engine_fetch program (a Release build)")
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--piece-kib", type=int, default=256)
    p.add_argument("--leg-timeout", type=float, default=300, help="seconds allowed per leg")
    p.add_argument("--legs", default="engine,aria2c,transmission,libtorrent")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    p.add_argument("--show-output", action="store_true", help="print the end of each client's output")
    # The libtorrent peers are this script again.
    p.add_argument("--role", choices=["lt-seed", "lt-leech"], help=argparse.SUPPRESS)
    p.add_argument("--torrent", help=argparse.SUPPRESS)
    p.add_argument("--save", help=argparse.SUPPRESS)
    p.add_argument("--listen", help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--peer", action="append", default=[], help=argparse.SUPPRESS)
    p.add_argument("--timeout", type=float, default=3600, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.role:
        return run_lt_peer(args)

    legs = [leg for leg in args.legs.split(",") if leg]
    if not args.engine:
        p.error("--engine is required: the leg_launcher beside it measures every leg")
    args.launcher = launcher_beside(args.engine)
    tmp = tempfile.mkdtemp(prefix="bt_compare.")
    seed = None
    results = []
    try:
        say("making %d MiB of random data and its torrent (%d KiB pieces) in %s" % (args.size_mib, args.piece_kib, tmp))
        data_dir = os.path.join(tmp, "seed")
        torrent = os.path.join(tmp, "payload.torrent")
        digest = make_payload(data_dir, torrent, args.size_mib, (args.piece_kib * 1024).bit_length() - 1)
        size = args.size_mib << 20
        seed = Seed(torrent, data_dir, SEED_IP, 24 * 3600)
        say("libtorrent seed on %s:%d" % (SEED_IP, seed.port))

        for leg in legs:
            folder = os.path.join(tmp, "leg-" + leg)
            os.makedirs(folder)
            extra = {}
            refill_free_memory(folder, size)
            try:
                r = run_one_leg(leg, args, torrent, data_dir, folder, seed, extra)
            except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                r = failed_leg(leg, "could not run: %s" % e, seed_cpu=0)
            if r is None:
                say("unknown leg %s" % leg)
                continue
            check_payload(r, folder, digest)
            r.update(extra)
            results.append(r)
            report_leg(r, size)
            if args.show_output:
                say("---- %s output (end)\n%s\n----" % (leg, r["output"][-3000:]))
            shutil.rmtree(folder, ignore_errors=True)
    finally:
        if seed is not None:
            seed.stop()
        keep_or_remove(tmp, args.keep)
    report_ratios(results, size)
    return 0


def run_one_leg(leg, args, torrent, data_dir, folder, seed, extra):
    """The measured run of one client into `folder`; None for a leg name not known."""
    if leg == "engine":
        argv = engine_argv(args, torrent, folder, ["btnode://%s:%d" % (SEED_IP, seed.port)])
        r = run_leg(leg, args.launcher, argv, seed, None, args.leg_timeout + 10, mark_text="complete ")
        if r["mark"] is not None:
            extra["note"] = "complete after %.2f s, the rest is its stop and shutdown" % r["mark"]
        return r
    if leg == "aria2c":
        port = free_port(ARIA2_IP)
        argv = ["aria2c", "--dir=" + folder, "--seed-time=0", "--enable-dht=false", "--enable-dht6=false",
                "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--bt-require-crypto=false",
                "--bt-min-crypto-level=plain", "--interface=" + ARIA2_IP, "--listen-port=%d" % port,
                "--bt-external-ip=" + ARIA2_IP, "--bt-exclude-tracker=*", "--file-allocation=falloc",
                "--summary-interval=0", "--console-log-level=warn", "--disable-ipv6=true", "--no-conf",
                "-T", torrent]
        return run_leg(leg, args.launcher, argv, seed, (ARIA2_IP, port), args.leg_timeout)
    if leg == "libtorrent":
        port = free_port(LT_LEECH_IP)
        argv = [PYTHON, os.path.abspath(__file__), "--role", "lt-leech", "--torrent", torrent, "--save",
                folder, "--listen", LT_LEECH_IP, "--port", str(port), "--peer", "%s:%d" % (SEED_IP, seed.port),
                "--timeout", str(args.leg_timeout)]
        r = run_leg(leg, args.launcher, argv, seed, None, args.leg_timeout + 10)
        extra["note"] = "its peak RSS counts the pages of the payload it maps"
        return r
    if leg == "transmission":
        return run_transmission_leg(args.launcher, torrent, data_dir, folder, args.leg_timeout)
    return None


def run_transmission_leg(launcher, torrent, data_dir, folder, timeout):
    if os.geteuid() != 0:
        return failed_leg("transmission", "the transmission leg needs root (a private network namespace)",
                          seed_cpu=0)
    ns = Namespace()
    seed = None
    try:
        seed = Seed(torrent, data_dir, NS_SEED_IP, 24 * 3600, prefix=ns.prefix())
        port = 51413
        config = os.path.join(folder + ".config")
        transmission_config(config, folder, port)
        argv = ns.prefix() + ["transmission-cli", "-g", config, "-w", folder, "-p", str(port), "-et", "-M", "-D", "-U",
                              torrent]
        r = run_leg("transmission", launcher, argv, seed, (NS_LEECH_IP, port), timeout, mark_text="Seeding",
                    stop_on_mark=True)
        r["note"] = "its own seed in the namespace; wall time to its first \"Seeding\""
        return r
    finally:
        if seed is not None:
            seed.stop()
        ns.remove()


def report_leg(r, size):
    if report_failure(r, 12):
        return
    say(("LEG %-12s wall=%7.2f s  %8.1f MiB/s  cpu=%6.2f s  cpu/GB=%6.2f s  peak_rss=%7.1f MiB  "
         "seed_cpu=%5.1f%% of a core%s")
        % (r["name"], r["wall"], size / r["wall"] / (1 << 20), r["cpu"], r["cpu"] / (size / GB),
           r["rss"] / (1 << 20), 100.0 * r["seed_cpu"] / r["wall"],
           ("  (%s)" % r["note"]) if r.get("note") else ""))


def report_ratios(results, size):
    good = {r["name"]: r for r in results if r["ok"] and r["correct"]}
    engine = good.get("engine")
    if engine is None:
        ran = any(r["name"] == "engine" for r in results)
        say("the engine leg failed: no ratios" if ran else "no engine leg: no ratios")
        return
    for name in ("aria2c", "transmission", "libtorrent"):
        other = good.get(name)
        if other is None and not any(r["name"] == name for r in results):
            continue
        if other is None:
            say("the %s leg failed: no ratios against it" % name)
            continue
        say("RATIO engine_throughput_vs_%s %.3f" % (name, other["wall"] / engine["wall"]))
        if name == "aria2c":
            say("RATIO engine_cpu_per_gb_vs_aria2c %.3f" % (engine["cpu"] / max(other["cpu"], 1e-6)))
        say("RATIO engine_peak_rss_vs_%s %.3f" % (name, engine["rss"] / max(other["rss"], 1)))


if __name__ == "__main__":
    sys.exit(main())
