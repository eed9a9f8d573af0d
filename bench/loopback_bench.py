# SPDX-License-Identifier: MIT
"""What the loopback benches (http_compare.py, bt_compare.py, crash_restart.py) share: free ports, the
payload and its torrent, the libtorrent peer's settings, a seed with an upload limit and nginx,
starting and measuring a client, and the leg reports. Run as a program, it is that seed."""
import argparse
import hashlib
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

PYTHON = "/usr/bin/python3"
SEED_IP = "127.0.0.2"
ENGINE_IP = "127.0.0.3"
HTTP_IP = "127.0.0.1"
GB = 1e9
MIB = 1 << 20


def say(text):
    print(text, flush=True)


def free_port(ip):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


def sha1_of(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 22)
            if not block:
                return h.hexdigest()
            h.update(block)


def refill_free_memory(folder, size):
    """Writes `size` bytes to a scratch file in `folder` and removes it. A virtual machine that hands
    free memory back to its host makes the first program to fill the page cache after a pause fault
    it back in (page allocation then took a third of the first leg's CPU, whichever client ran
    first): run right before every leg, this leaves each leg the same just-freed memory."""
    path = os.path.join(folder, ".refill")
    block = bytes(MIB)
    with open(path, "wb") as f:
        for _ in range((size + MIB - 1) // MIB):
            f.write(block)
    os.unlink(path)


def keep_or_remove(tmp, keep):
    if keep:
        say("kept %s" % tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)


def make_payload(data_dir, torrent, size_mib, piece_exp):
    """`size_mib` MiB of random data as data_dir/payload.bin and its torrent; answers its SHA-1."""
    os.makedirs(data_dir)
    path = os.path.join(data_dir, "payload.bin")
    h = hashlib.sha1()
    with open(path, "wb") as f:
        for _ in range(size_mib):
            block = os.urandom(MIB)
            h.update(block)
            f.write(block)
    # The announce URL is never reached: every client dials or is dialled directly.
    subprocess.run(["mktorrent", "-l", str(piece_exp), "-t", str(os.cpu_count() or 2), "-a",
                    "http://127.0.0.1:9/announce", "-o", torrent, path], check=True, stdout=subprocess.DEVNULL)
    return h.hexdigest()


# ---- the libtorrent peers (the scripts run again with --role)

def lt_settings(listen_ip, port, more):
    """A loopback-only libtorrent peer on listen_ip:port, with `more` settings over the shared ones."""
    import libtorrent as lt
    settings = lt.high_performance_seed()
    settings.update({
        "listen_interfaces": "%s:%d" % (listen_ip, port),
        "outgoing_interfaces": listen_ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        # uTP is slow on loopback; every client here speaks TCP.
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True,
        "out_enc_policy": 2,  # disabled: the other clients (the engine with its camouflage off) talk plain
        "in_enc_policy": 2,
        "allowed_enc_level": 1,
        "alert_mask": 0,
    })
    settings.update(more)
    return settings


def add_torrent(ses, torrent, save):
    """Adds the torrent file, started and not auto-managed, with its data in `save`."""
    import libtorrent as lt
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save
    params.flags &= ~lt.torrent_flags.auto_managed
    params.flags &= ~lt.torrent_flags.paused
    return ses.add_torrent(params)


def stop_child(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def start_seed(argv, stdin):
    """Starts a libtorrent seed process and waits until it says it listens and seeds."""
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, text=True)
    for expected in ("listening ", "seeding"):
        line = proc.stdout.readline().strip()
        if not line.startswith(expected):
            stop_child(proc)
            raise RuntimeError("the libtorrent seed did not start: %r" % line)
    return proc


# ---- a libtorrent seed with an upload limit (this module run as a program) and nginx

def run_limited_seed(args):
    import libtorrent as lt
    settings = lt_settings(args.listen, args.port, {
        "upload_rate_limit": args.upload_limit,
        # Loopback counts as local: the limit must bind it too.
        "ignore_limits_on_local_network": False,
        "user_agent": "bench-seed",
    })
    ses = lt.session(settings, 0)  # no default plugins: no peer exchange
    handles = [add_torrent(ses, torrent, args.save) for torrent in args.torrent]
    for handle in handles:
        handle.replace_trackers([])
    while ses.listen_port() == 0:
        time.sleep(0.05)
    say("listening %d" % ses.listen_port())
    deadline = time.monotonic() + args.timeout
    said = False
    while time.monotonic() < deadline:
        if not said and all(h.status().is_seeding for h in handles):
            said = True
            say("seeding")
        time.sleep(0.1)
    return 0


class LimitedSeed:
    """The seed of run_limited_seed on SEED_IP for one torrent or a list of them (their data all in
    data_dir); an upload limit of 0 is none."""

    def __init__(self, torrent, data_dir, upload_limit):
        self.port = free_port(SEED_IP)
        argv = [PYTHON, os.path.abspath(__file__), "--save", data_dir, "--listen", SEED_IP,
                "--port", str(self.port), "--upload-limit", str(upload_limit)]
        for t in [torrent] if isinstance(torrent, str) else torrent:
            argv += ["--torrent", t]
        self.proc = start_seed(argv, subprocess.DEVNULL)

    def stop(self):
        stop_child(self.proc)


class Nginx:
    """nginx in the foreground with a folder of its own; /limited/ serves the same files at
    `limit_rate` bytes per second and connection."""

    def __init__(self, folder, www, limit_rate):
        os.makedirs(os.path.join(folder, "temp"), exist_ok=True)
        self.port = free_port(HTTP_IP)
        t = os.path.join(folder, "temp")
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write("""daemon off;
master_process off;
pid %(folder)s/nginx.pid;
error_log %(folder)s/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(t)s/body;
  proxy_temp_path %(t)s/proxy;
  fastcgi_temp_path %(t)s/fastcgi;
  uwsgi_temp_path %(t)s/uwsgi;
  scgi_temp_path %(t)s/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60;
  keepalive_requests 100000;
  server {
    listen %(ip)s:%(port)d;
    root %(www)s;
    location /limited/ { alias %(www)s/; limit_rate %(rate)d; }
  }
}
""" % {"folder": folder, "t": t, "ip": HTTP_IP, "port": self.port, "www": www, "rate": limit_rate})
        self.proc = subprocess.Popen(["nginx", "-p", folder, "-e", os.path.join(folder, "error.log"), "-c", config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((HTTP_IP, self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx does not listen on %s:%d" % (HTTP_IP, self.port))

    def url(self, path):
        return "http://%s:%d%s" % (HTTP_IP, self.port, path)

    def stop(self):
        stop_child(self.proc)


# ---- the legs

def engine_argv(args, torrent, folder, sources):
    """args.engine with camouflage and the final check off, from `sources`, listening on ENGINE_IP."""
    argv = [os.path.abspath(args.engine), "--torrent", torrent, "--save", folder, "--camouflage", "0",
            "--verify", "0", "--timeout", str(int(args.leg_timeout)),
            "--listen", "%s:%d" % (ENGINE_IP, free_port(ENGINE_IP))]
    for s in sources:
        argv += ["--source", s]
    return argv


def launcher_beside(engine):
    """The leg_launcher program built beside `engine` (both in bench/driver of a build tree)."""
    path = os.path.join(os.path.dirname(os.path.abspath(engine)), "leg_launcher")
    if not os.access(path, os.X_OK):
        raise SystemExit("no %s: build the leg_launcher target of the same tree as the engine" % path)
    return path


def signal_client(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass  # it has just exited


def wait_child(proc, client, deadline, mark_text=None, stop_on_mark=False):
    """Waits for the launcher `proc` to exit, signalling its `client` pid. With mark_text, notes when
    that text first shows in the output; with stop_on_mark, ends the client then (SIGINT, SIGKILL
    15 s later). Returns (end, mark, timed_out, output)."""
    output = []
    mark = None
    tail = b""
    killed = False
    timed_out = False
    while True:
        now = time.monotonic()
        if not killed and (now > deadline or (stop_on_mark and mark is not None and now > mark + 15)):
            signal_client(client, signal.SIGKILL)
            killed = True
            timed_out = now > deadline
        ready, _, _ = select.select([proc.stdout], [], [], 0.05)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if chunk:
                output.append(chunk)
                tail = (tail + chunk)[-4096:]
                if mark_text is not None and mark is None and mark_text.encode() in tail:
                    mark = time.monotonic()
                    if stop_on_mark:
                        signal_client(client, signal.SIGINT)
                continue
        if proc.poll() is not None:
            return time.monotonic(), mark, timed_out, b"".join(output).decode(errors="replace")


def run_child(name, launcher, argv, timeout, mark_text=None, stop_on_mark=False, on_start=None):
    """Runs one client for a leg through `launcher` (see launcher_beside) and measures it: its CPU
    and peak RSS are its own (with the children it waited for), not the runner's. `on_start()` runs
    right after its start. With stop_on_mark, the leg ends at the mark (see wait_child)."""
    start = time.monotonic()
    report_fd, launcher_fd = os.pipe()
    try:
        proc = subprocess.Popen([launcher, str(launcher_fd)] + argv, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, pass_fds=(launcher_fd,))
    except BaseException:
        os.close(report_fd)
        raise
    finally:
        os.close(launcher_fd)
    with os.fdopen(report_fd) as report, proc.stdout:
        first = report.readline()
        if not first.strip().isdigit():
            stop_child(proc)
            raise RuntimeError("%s did not start: %s" % (launcher, proc.stdout.read().decode(errors="replace")))
        if on_start is not None:
            on_start()
        end, mark, timed_out, output = wait_child(proc, int(first), start + timeout, mark_text, stop_on_mark)
        fields = report.readline().split()
    if len(fields) != 4:
        raise RuntimeError("%s ended (%s) without its report" % (launcher, proc.returncode))
    status, rss_kib, user_us, system_us = (int(f) for f in fields)
    code = os.waitstatus_to_exitcode(status)
    if timed_out:
        ok, output = False, output + "\n[killed at the leg's time limit]"
    elif stop_on_mark:
        ok, end = mark is not None, mark or end
    else:
        ok = code == 0
    return {"name": name, "ok": ok, "wall": max(end - start, 1e-6), "cpu": (user_us + system_us) / 1e6,
            "rss": rss_kib * 1024, "output": output, "code": code, "mark": None if mark is None else mark - start}


def failed_leg(name, why, **more):
    r = {"name": name, "ok": False, "wall": 0, "cpu": 0, "rss": 0, "code": None, "mark": None, "output": why}
    r.update(more)
    return r


def check_payload(r, folder, digest):
    payload = os.path.join(folder, "payload.bin")
    r["correct"] = r["ok"] and os.path.isfile(payload) and sha1_of(payload) == digest


def report_failure(r, width):
    """Says why the leg failed, with the end of its output; False when it did not fail."""
    if r["ok"] and r["correct"]:
        return False
    why = "wrong data" if r["ok"] else ("exit %s" % r["code"] if r["code"] is not None else "not run")
    say("LEG %-*s FAILED (%s); last output:\n%s" % (width, r["name"], why, r["output"][-1500:]))
    return True


def main():
    p = argparse.ArgumentParser(description="The seed of LimitedSeed.")
    p.add_argument("--torrent", action="append", required=True)
    p.add_argument("--save", required=True)
    p.add_argument("--listen", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--upload-limit", type=int, default=0)
    p.add_argument("--timeout", type=float, default=24 * 3600)
    return run_limited_seed(p.parse_args())


if __name__ == "__main__":
    sys.exit(main())
