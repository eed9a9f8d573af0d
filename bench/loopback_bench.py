# SPDX-License-Identifier: MIT
"""What the loopback comparisons (http_compare.py, bt_compare.py) share: free ports, the payload and
its torrent, the libtorrent peer's settings, starting and measuring a client, and the leg reports."""
import hashlib
import os
import select
import shutil
import signal
import socket
import subprocess
import time

PYTHON = "/usr/bin/python3"
SEED_IP = "127.0.0.2"
ENGINE_IP = "127.0.0.3"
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


# ---- the legs

def engine_argv(args, torrent, folder, sources):
    """args.engine with camouflage and the final check off, from `sources`, listening on ENGINE_IP."""
    argv = [os.path.abspath(args.engine), "--torrent", torrent, "--save", folder, "--camouflage", "0",
            "--verify", "0", "--timeout", str(int(args.leg_timeout)),
            "--listen", "%s:%d" % (ENGINE_IP, free_port(ENGINE_IP))]
    for s in sources:
        argv += ["--source", s]
    return argv


def wait_child(proc, deadline, mark_text=None, stop_on_mark=False):
    """Waits for the child to exit. With mark_text, notes when that text first shows in its output;
    with stop_on_mark, ends the child then (SIGINT, SIGKILL 15 s later). Returns (ok, end, mark,
    rusage, output): end is the exit, or the mark when stopping on it."""
    # Signals go by os.kill: Popen's own send_signal polls first, which would reap the child
    # before wait4 could read its resource use.
    output = []
    mark = None
    tail = b""
    killed = False
    timed_out = False
    while True:
        now = time.monotonic()
        if not killed and (now > deadline or (stop_on_mark and mark is not None and now > mark + 15)):
            os.kill(proc.pid, signal.SIGKILL)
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
                        os.kill(proc.pid, signal.SIGINT)
                continue
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != proc.pid:
            continue
        end = time.monotonic()
        proc.returncode = os.waitstatus_to_exitcode(status)
        text = b"".join(output).decode(errors="replace")
        if timed_out:
            return False, end, mark, usage, text + "\n[killed at the leg's time limit]"
        if stop_on_mark:
            return mark is not None, mark or end, mark, usage, text
        return proc.returncode == 0, end, mark, usage, text


def run_child(name, argv, timeout, mark_text=None, stop_on_mark=False, on_start=None):
    """Runs one client for a leg and measures it; `on_start(proc)` runs right after its start."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if on_start is not None:
        on_start(proc)
    ok, end, mark, usage, output = wait_child(proc, start + timeout, mark_text, stop_on_mark)
    return {"name": name, "ok": ok, "wall": max(end - start, 1e-6), "cpu": usage.ru_utime + usage.ru_stime,
            "rss": usage.ru_maxrss * 1024, "output": output, "code": proc.returncode,
            "mark": None if mark is None else mark - start}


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
