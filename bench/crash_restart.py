#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Crash-restart loop: the engine killed with SIGKILL at random moments of capped downloads.

Run by hand (not by CI), from a build of the driver without sanitizers (Release or RelWithDebInfo):

  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_TESTS=OFF
  cmake --build build/rel --target engine_fetch
  /usr/bin/python3 bench/crash_restart.py --engine build/rel/bench/driver/engine_fetch

One file of random data (192 MiB by default, 256 KiB pieces) and its torrent (mktorrent) sit in a
temporary folder, served by nginx on 127.0.0.1 and seeded by python3-libtorrent on 127.0.0.2. The
engine (engine_fetch, camouflage off, listening on 127.0.0.3 with --listen, so that its LAN exchange
stays on loopback too) downloads it from both, held to --cap-kib KiB/s (--download-limit) so that a
download takes a few minutes. Each run of the engine is killed with SIGKILL at a moment drawn from
one of these phases, then started again on the same folder with the same arguments and port:

  start-up    0 to 1.5 s after the start: torrent, side-info and resume data read, files checked
  transfer    1 to 45 s after the store was ready, away from the saves
  save        the first or second 20 s save of the run (held pieces written, files synced, resume
              data and side-info written; the first 20 to 21.5 s after the start, the next 21 s
              after the one before, seen as the side-info's replacement): "due", a random moment
              from shortly before to shortly after it is due; or "writing", at the first sight of
              the side-info's temporary file (its atomic write under way), looked for every
              millisecond
  final       for a run that starts with less than 50 s of download left at the cap, the last 3 s
              of the download: "random", a random moment; or "renamed", right after the file took
              its final name (the side-info is removed after that), or within 0.5 s of the start
              when an earlier run renamed it

A download ends with the engine's own "complete verified" in a run that was not killed; then a
fresh folder starts the next one, until --kills kills are done.

What was verified on disk at a kill: the engine counts a piece as stored ("done" in its status
line, once a second) only after its SHA-1 matched and its bytes were written; its published piece
bitfield is refreshed only every 32 s, so the script takes the done bytes of the last status line
before the kill as what was verified at the kill. Right after the kill it hashes every piece of
the file on disk (the ".tvtmp" or the final name) against the torrent, and reads the bitfield of
the resume data in the side-info file: the pieces a restart may count without reading them. A
restart shows what it kept on its "ready" line (engine_fetch prints it once the store is
prepared, from the resume data or from its own check of the files).

Checked at each kill:
  - the done bytes are no more than the bytes of the pieces that match on disk;
  - every piece the side-info's resume data names matches on disk.
Checked at each restart:
  - it starts: a "ready" line within --start-timeout s, no early exit and no "failed" line;
  - its ready bytes are no more than the bytes that matched on disk at the kill (it counts no
    piece that fails its hash);
  - its ready bytes fall below the bytes verified at the kill by no more than the last 20 s of
    download: the bytes received (bt + http) by the last status line before the kill minus those
    by the last line 23 s or more before it (the engine saves once more than 20 whole seconds
    went by, which puts up to 22 s between saves, and status lines come once a second); in a
    run younger than that, all it received. A run killed before its ready line passes the
    figures of the kill before it on to the next restart.
Checked at the end of each download: the engine said "complete verified" and exited 0, the file
is byte-identical to the served one, and no ".tvtmp" or side-info file is left.

Output: a TRIAL line per kill (phase, moment, the time since the last save seen, the bytes
verified and the loss allowed, what is on disk), a DOWNLOAD line per download (with the payload
its runs received and did not need, the "wasted" of their last status lines), a FAILURE line per
fault found, and at the end the trials per phase, the largest loss (bytes and seconds at the cap)
and the failures. The exit status is 1 when something failed; the temporary folder is kept then.
"""
import argparse
import hashlib
import os
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_bench import (ENGINE_IP, MIB, LimitedSeed, Nginx, free_port, keep_or_remove, make_payload,  # noqa: E402
                            say, sha1_of)

# Status lines this far apart or more bound "the last 20 s of download" (see the head comment).
LOSS_WINDOW = 23.0
# The engine's saves: the first within these seconds after the start of a run (its uptime counts
# whole seconds), then this far apart.
FIRST_SAVE = (20.0, 21.5)
SAVE_PERIOD = 21.0
PHASES = ("start-up", "transfer", "save", "final")
# Seconds of download at the cap left when a run is given the final phase.
FINAL_REACH = 50


# ---- the torrent, the file on disk and the side-info

class Torrent:
    def __init__(self, path):
        import libtorrent as lt
        ti = lt.torrent_info(path)
        self.path = path
        self.name = ti.name()
        self.info_hash = str(ti.info_hash())
        self.size = ti.total_size()
        self.piece_length = ti.piece_length()
        self.count = ti.num_pieces()
        self.hashes = [bytes(ti.hash_for_piece(i)) for i in range(self.count)]

    def piece_size(self, index):
        return min(self.piece_length, self.size - index * self.piece_length)

    def bytes_of(self, pieces):
        return sum(self.piece_size(i) for i in pieces)

    def good_pieces(self, path):
        """The pieces whose bytes in `path` match their SHA-1."""
        good = set()
        if path is None:
            return good
        try:
            with open(path, "rb") as f:
                for i in range(self.count):
                    if hashlib.sha1(f.read(self.piece_size(i))).digest() == self.hashes[i]:
                        good.add(i)
        except OSError:
            pass
        return good


def payload_on_disk(save, name):
    """The download's file: its final name when that exists, else the temporary one, else None."""
    for path in (os.path.join(save, name), os.path.join(save, name + ".tvtmp")):
        if os.path.isfile(path):
            return path
    return None


def side_info_claim(path, count):
    """The pieces that the resume data in the side-info names as stored; None without one. The
    side-info is a bencoded dictionary of byte strings; its "bits" value, the resume data, holds
    the key "BitField" and the bitfield right after it."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    values = {}
    i = 1 if data[:1] == b"d" else len(data)
    try:
        while i < len(data) and data[i:i + 1] != b"e":
            strings = []
            for _ in range(2):
                colon = data.index(b":", i)
                n = int(data[i:colon])
                strings.append(data[colon + 1:colon + 1 + n])
                i = colon + 1 + n
            values[strings[0]] = strings[1]
    except ValueError:
        return None
    fields = list(re.finditer(rb"8:BitField(\d+):", values.get(b"bits", b"")))
    if not fields:
        return None
    start = fields[-1].end()
    bits = values[b"bits"][start:start + int(fields[-1].group(1))]
    return {i for i in range(min(count, 8 * len(bits))) if bits[i >> 3] & (0x80 >> (i & 7))}


# ---- one run of the engine

class Status:
    def __init__(self, when, fields):
        self.when = when
        self.done = int(fields.get("done", 0))
        self.received = int(fields.get("bt", 0)) + int(fields.get("http", 0))
        self.wasted = int(fields.get("wasted", 0))


class EngineRun:
    """engine_fetch started now; its lines are read as they come."""

    def __init__(self, argv, log):
        self.start = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        self.partial = b""
        self.lines = []
        self.status = []  # from the ready line on
        self.ready = None  # (when, done bytes)
        self.code = None

    def pump(self, timeout):
        """Reads what the engine wrote within `timeout` s; False once it has exited."""
        if self.code is not None:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, timeout))
        if ready:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if chunk:
                self.take(chunk)
                return True
            self.code = self.proc.wait()
            return False
        return True

    def take(self, chunk):
        now = time.monotonic()
        self.partial += chunk
        *complete, self.partial = self.partial.split(b"\n")
        for raw in complete:
            line = raw.decode(errors="replace")
            self.lines.append(line)
            fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
            if line.startswith("ready ") and self.ready is None:
                self.ready = (now, int(fields.get("done", 0)))
            elif line.startswith("status ") and self.ready is not None:
                self.status.append(Status(now, fields))

    def position(self):
        """Where the download stands: the bytes kept at the start and those received since."""
        return self.ready[1] + (self.status[-1].received if self.status else 0)

    def wasted(self):
        """The payload the run received and did not need, by its last status line."""
        return self.status[-1].wasted if self.status else 0

    def kill(self):
        if self.code is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.code = self.proc.wait()
        if not self.proc.stdout.closed:
            rest = self.proc.stdout.read()
            if rest:
                self.take(rest)
            self.proc.stdout.close()

    def tail(self, n=8):
        return "\n".join("    " + line[:200] for line in self.lines[-n:])


# ---- the loop

class Abandon(Exception):
    """A fault after which the download cannot go on; it is reported and the next one starts."""


class Expectation:
    """What the next restart is held to: the bytes verified and matching on disk at the last
    kill, and the loss allowed."""

    def __init__(self, verified=0, good=None, allowed=0, trial=None):
        self.verified = verified
        self.good = good
        self.allowed = allowed
        self.trial = trial


class SaveWatch:
    """When the side-info file was last replaced (a save point), seen by polling."""

    def __init__(self, path):
        self.path = path
        self.stamp = self.read()
        self.last = None

    def read(self):
        try:
            st = os.stat(self.path)
            return (st.st_ino, st.st_mtime_ns)
        except OSError:
            return None

    def poll(self):
        stamp = self.read()
        if stamp != self.stamp:
            self.stamp = stamp
            self.last = time.monotonic()


class Loop:
    def __init__(self, args, torrent, digest, sources, tmp):
        self.args = args
        self.torrent = torrent
        self.digest = digest
        self.sources = sources
        self.tmp = tmp
        self.cap = args.cap_kib * 1024
        self.rng = random.Random(args.seed)
        self.trials = {p: 0 for p in PHASES}
        self.failures = []
        self.largest = (0, None)  # bytes, trial
        self.downloads = 0

    def fail(self, text):
        self.failures.append(text)
        say("FAILURE " + text)

    def kills(self):
        return sum(self.trials.values())

    def argv(self, port):
        argv = [os.path.abspath(self.args.engine), "--torrent", self.torrent.path, "--save", self.save,
                "--camouflage", "0", "--download-limit", str(self.args.cap_kib),
                "--timeout", str(int(self.args.run_timeout)), "--listen", "%s:%d" % (ENGINE_IP, port)]
        for s in self.sources:
            argv += ["--source", s]
        return argv

    # -- one download

    def download(self):
        """One download into an empty folder, killed and restarted until it completes."""
        self.downloads += 1
        self.save = os.path.join(self.tmp, "download-%d" % self.downloads)
        os.makedirs(self.save)
        self.side_info = os.path.join(self.save, self.torrent.info_hash + ".tvinfo")
        # The same address and port at every restart, as a user's client keeps its port.
        port = free_port(ENGINE_IP)
        started = time.monotonic()
        first_kill = self.kills()
        self.expected = Expectation()
        self.position = 0
        self.wasted = 0
        with open(os.path.join(self.tmp, "download-%d.log" % self.downloads), "ab") as log:
            run = None
            try:
                while True:
                    run = EngineRun(self.argv(port), log)
                    self.checked = False
                    self.saves = SaveWatch(self.side_info)
                    phase = self.pick_phase() if self.kills() < self.args.kills else None
                    moment = self.wait_for_moment(run, phase) if phase else None
                    if moment is None:
                        self.check_end(run, started, first_kill)
                        return
                    since_save = time.monotonic() - self.saves.last if self.saves.last else None
                    run.kill()
                    self.wasted += run.wasted()
                    self.trials[phase[0]] += 1
                    self.after_kill(run, phase, moment, since_save)
            except Abandon as e:
                self.fail("download %d: %s" % (self.downloads, e))
            finally:
                if run is not None:
                    run.kill()

    def step(self, run, timeout=0.01):
        """Reads the run's output for up to `timeout` s and checks its start once it is ready;
        False once the run has ended."""
        alive = run.pump(timeout)
        self.saves.poll()
        if not self.checked:
            if any(line.startswith("failed ") for line in run.lines):
                raise Abandon("a restart failed:\n" + run.tail())
            if run.ready is not None:
                self.checked = True
                self.check_start(run)
            elif not alive:
                raise Abandon("a restart did not start (exit status %s):\n%s" % (run.code, run.tail()))
            elif time.monotonic() > run.start + self.args.start_timeout:
                raise Abandon("a restart was not ready within %d s:\n%s" % (self.args.start_timeout, run.tail()))
        return alive

    def pump_until(self, run, reached, every=0.01):
        """Steps the run until `reached(now)`, looked at every `every` s; the seconds since its
        start, None when it ended first."""
        while True:
            now = time.monotonic()
            if reached(now):
                return now - run.start
            if not self.step(run, every):
                return None

    # -- the moments

    def pick_phase(self):
        # Within reach of the longest other moment, the end comes first: the final phase.
        if (self.torrent.size - self.position) / self.cap < FINAL_REACH:
            return ("final", self.rng.choice(("random", "renamed")))
        r = self.rng.random()
        if r < 0.2:
            return ("start-up", None)
        if r < 0.55:
            return ("transfer", None)
        return ("save", self.rng.choice(("due", "writing")))

    def save_due(self, run, k):
        """When the k-th save of a run (k from 1) is due: from, to."""
        start = run.start + FIRST_SAVE[0] + SAVE_PERIOD * (k - 1)
        return start, start + FIRST_SAVE[1] - FIRST_SAVE[0]

    def wait_for_moment(self, run, phase):
        """Steps the run until the phase's moment: (seconds since its start, a note), or None
        when the run ended first (the download is complete then)."""
        kind, how = phase
        rng = self.rng
        if kind == "start-up":
            target = run.start + rng.uniform(0, 1.5)
            at = self.pump_until(run, lambda now: now >= target)
            return None if at is None else (at, "")
        if self.pump_until(run, lambda now: self.checked) is None:
            return None
        if kind == "transfer":
            while True:
                target = run.ready[0] + rng.uniform(1, 45)
                if not any(self.save_due(run, k)[0] - 1 <= target <= self.save_due(run, k)[1] + 1 for k in (1, 2, 3)):
                    break
            at = self.pump_until(run, lambda now: now >= target)
            return None if at is None else (at, "")
        if kind == "save":
            due_from, due_to = self.save_due(run, 1)
            if rng.random() < 0.5:
                # The second save: 21 s after the first one, seen as the side-info's replacement.
                if self.pump_until(run, lambda now: self.saves.last is not None) is None:
                    return None
                due_from, due_to = self.saves.last + SAVE_PERIOD - 0.2, self.saves.last + SAVE_PERIOD + 0.2
            if how == "due":
                target = rng.uniform(due_from - 0.3, due_to + 0.5)
                at = self.pump_until(run, lambda now: now >= target)
                return None if at is None else (at, "")
            temporary = "." + os.path.basename(self.side_info) + ".tmp-"
            if self.pump_until(run, lambda now: now >= due_from - 0.5) is None:
                return None
            seen = []

            def writing(now):
                if any(n.startswith(temporary) for n in os.listdir(self.save)):
                    seen.append(now)
                return seen or now > due_to + 1.0

            at = self.pump_until(run, writing, 0.001)
            return None if at is None else (at, " (its temporary file seen)" if seen else " (not seen)")
        # final
        if self.pump_until(run, lambda now: self.torrent.size - run.position() <= 3 * self.cap) is None:
            return None
        if how == "random":
            target = time.monotonic() + rng.uniform(0, 3)
            at = self.pump_until(run, lambda now: now >= target)
            return None if at is None else (at, "")
        final = os.path.join(self.save, self.torrent.name)
        if os.path.exists(final):
            # Renamed in an earlier run: this run only removes the side-info.
            target = time.monotonic() + rng.uniform(0, 0.5)
            at = self.pump_until(run, lambda now: now >= target)
            return None if at is None else (at, " (renamed before)")
        if self.pump_until(run, lambda now: os.path.exists(final), 0.001) is None:
            return None
        target = time.monotonic() + rng.uniform(0, 0.02)
        at = self.pump_until(run, lambda now: now >= target, 0.001)
        return None if at is None else (at, "")

    # -- the checks

    def check_start(self, run):
        kept = run.ready[1]
        e = self.expected
        lost = max(0, e.verified - kept)
        if lost > self.largest[0]:
            self.largest = (lost, e.trial)
        if lost > e.allowed:
            self.fail("trial %s: the restart kept %d bytes of the %d verified at the kill: %d lost, %d allowed"
                      % (e.trial, kept, e.verified, lost, e.allowed))
        if e.good is not None and kept > e.good:
            self.fail("trial %s: the restart counts %d bytes, but only %d matched their hashes on disk"
                      % (e.trial, kept, e.good))

    def after_kill(self, run, phase, moment, since_save):
        trial = self.kills()
        path = payload_on_disk(self.save, self.torrent.name)
        good = self.torrent.good_pieces(path)
        good_bytes = self.torrent.bytes_of(good)
        claim = side_info_claim(self.side_info, self.torrent.count)
        where = "no file" if path is None else "final name" if not path.endswith(".tvtmp") else "temporary name"
        if claim is not None:
            where += " + side-info naming %.1f MiB" % (self.torrent.bytes_of(claim) / MIB)
            if claim - good:
                self.fail("trial %d: the side-info names pieces that fail their hash on disk: %s"
                          % (trial, sorted(claim - good)[:20]))
        elif os.path.exists(self.side_info):
            where += " + unreadable side-info"
        text = "TRIAL %d download=%d phase=%s at=%.3f s%s" % (trial, self.downloads, "/".join(filter(None, phase)),
                                                            moment[0], moment[1])
        if since_save is not None:
            text += " last_save=%.3f s before" % since_save
        if not run.status:
            # Nothing was shown: the next restart is held to what this one was.
            self.expected.good = good_bytes
            say("%s (not ready yet) on disk: %.1f MiB good, %s" % (text, good_bytes / MIB, where))
            return
        last = run.status[-1]
        if last.done > good_bytes:
            self.fail("trial %d: %d bytes counted at the kill, but only %d match their hashes on disk"
                      % (trial, last.done, good_bytes))
        before = [s for s in run.status if s.when <= last.when - LOSS_WINDOW]
        window = last.received - (before[-1].received if before else 0)
        self.expected = Expectation(last.done, good_bytes, window, trial)
        self.position = run.position()
        say("%s verified=%.1f MiB loss_allowed=%.1f MiB on disk: %.1f MiB good, %s"
            % (text, last.done / MIB, self.expected.allowed / MIB, good_bytes / MIB, where))

    def check_end(self, run, started, first_kill):
        """The download's last run: it completes by itself, and the file is the served one."""
        while self.step(run, 0.2):
            if time.monotonic() > run.start + self.args.run_timeout + 60:
                raise Abandon("the last run did not end:\n" + run.tail())
        final = os.path.join(self.save, self.torrent.name)
        problems = []
        if run.code != 0 or "complete verified" not in run.lines:
            problems.append("the engine ended with exit status %s:\n%s" % (run.code, run.tail()))
        if not os.path.isfile(final) or sha1_of(final) != self.digest:
            problems.append("the file is not the served one")
        for left in (final + ".tvtmp", self.side_info):
            if os.path.exists(left):
                problems.append("%s is left" % os.path.basename(left))
        for p in problems:
            self.fail("download %d: %s" % (self.downloads, p))
        strays = [n for n in os.listdir(self.save) if n.startswith(".") and ".tmp-" in n]
        say("DOWNLOAD %d %s after %d kills in %.0f s, %d bytes received and not needed%s"
            % (self.downloads, "FAILED" if problems else "complete and byte-identical", self.kills() - first_kill,
               time.monotonic() - started, self.wasted + run.wasted(),
               (", %d temporary files of interrupted side-info writes left" % len(strays)) if strays else ""))

    def report(self):
        say("TRIALS %d (%s) in %d downloads"
            % (self.kills(), ", ".join("%s %d" % (p, self.trials[p]) for p in PHASES), self.downloads))
        lost, trial = self.largest
        say("LARGEST LOSS %d bytes (%.1f MiB, %.1f s of download at the cap)%s"
            % (lost, lost / MIB, lost / self.cap, " at trial %s" % trial if trial else ""))
        say("FAILURES %d" % len(self.failures))
        for f in self.failures:
            say("  " + f.splitlines()[0])


def stop_on_signal(signum, frame):
    raise KeyboardInterrupt


def main():
    # A run started in the background ignores SIGINT; either signal ends it with its cleanup.
    signal.signal(signal.SIGINT, stop_on_signal)
    signal.signal(signal.SIGTERM, stop_on_signal)
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--engine", required=True, help="the engine_fetch program (a build without sanitizers)")
    p.add_argument("--kills", type=int, default=200)
    p.add_argument("--size-mib", type=int, default=192)
    p.add_argument("--cap-kib", type=int, default=1024, help="the engine's download limit, KiB/s")
    p.add_argument("--start-timeout", type=float, default=60, help="seconds a restart may take to be ready")
    p.add_argument("--run-timeout", type=float, default=900, help="seconds one run of the engine may last")
    p.add_argument("--seed", type=int, default=None, help="of the random moments (default: from the clock)")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = p.parse_args()
    if args.seed is None:
        args.seed = int(time.time())
    if not 1 <= args.cap_kib <= 32766:
        p.error("--cap-kib is 1..32766")

    tmp = tempfile.mkdtemp(prefix="crash_restart.")
    nginx = seed = loop = None
    try:
        say("making %d MiB of random data and its torrent in %s; random seed %d" % (args.size_mib, tmp, args.seed))
        www = os.path.join(tmp, "www")
        torrent_path = os.path.join(tmp, "payload.torrent")
        digest = make_payload(www, torrent_path, args.size_mib, 18)
        torrent = Torrent(torrent_path)
        nginx = Nginx(os.path.join(tmp, "nginx"), www, 0)
        seed = LimitedSeed(torrent_path, www, 0)
        sources = [nginx.url("/" + torrent.name), "btnode://127.0.0.2:%d" % seed.port]
        say("nginx at %s, the libtorrent seed on 127.0.0.2:%d, the engine on %s held to %d KiB/s"
            % (sources[0], seed.port, ENGINE_IP, args.cap_kib))
        loop = Loop(args, torrent, digest, sources, tmp)
        while loop.kills() < args.kills:
            loop.download()
    except KeyboardInterrupt:
        say("interrupted")
    finally:
        for server in (seed, nginx):
            if server is not None:
                server.stop()
        keep_or_remove(tmp, args.keep or loop is None or bool(loop.failures))
    if loop is not None:
        loop.report()
    return 1 if loop is None or loop.failures else 0


if __name__ == "__main__":
    sys.exit(main())
