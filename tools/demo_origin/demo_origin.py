#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The demo origin: every server a job folder's download needs, on loopback, with fixed ports.

    demo_origin.py --job DIR --work DIR [--foreground] [--max-seconds N]
    demo_origin.py --stop --work DIR

Reads the job folder's job.ini ([Part0]..[Part6] and [Origin]) and starts, each with its own
configuration, pid and logs under --work:
  - nginx-light on [Origin] Http: the parts at the path of their Url (/1/<i>/<name>), with byte
    ranges, the mirror paths that resourcelist.xml names on loopback addresses, and
    /resourcelist.xml; its access log is nginx/access.log;
  - opentracker on [Origin] Tracker, HTTP and UDP, tracking only the seven torrents;
  - one python3-libtorrent seed on [Origin] Seed, holding the SeedWhole parts whole and the first
    half of the pieces of the SeedPartial parts, announcing to the tracker;
  - the statistics-server double on [Origin] Stats (records in stats/records.jsonl).

Prints "READY" once every service answers. With --foreground it runs until SIGTERM or SIGINT, until
its parent dies, or until --max-seconds; without it, it goes to the background after READY and
`--stop` ends it, and succeeds only once none of its processes runs and none of its ports is bound
(it names what is left otherwise). Either way everything it started is stopped with it: the services
run in a process group that a watchdog process kills should this script die without cleaning up. A
port that is already taken stops the start with a message naming it (exit status 3); any other
failure to start exits with status 1.

--work is a new or empty folder, or one this script made before (it empties its parts on each
start). It gets services.txt ("<name> <pid>" for origin, watchdog, nginx, opentracker,
statistics_server and seed), ports.txt ("tcp|udp <ip> <port>" for every port it binds) and
nginx/access.log, one line per request:
  <client ip> "<request line>" <status> <body bytes> range="<Range>" host="<Host>" agent="<User-Agent>"
The start-up probe is the request with agent "demo-origin-ready-check".
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"
PART_COUNT = 7
EXIT_FAILED = 1
EXIT_PORT_TAKEN = 3
STOP_SECONDS = 20
MAX_INI_BYTES = 1 << 20
MAX_TORRENT_BYTES = 16 << 20
MAX_LIST_BYTES = 4 << 20
# The start-up probe shows in the access log under this agent, so that readers of the log can skip it.
READY_CHECK_HEADERS = {"Range": "bytes=0-0", "User-Agent": "demo-origin-ready-check"}


class OriginError(Exception):
    def __init__(self, text, status=EXIT_FAILED):
        super().__init__(text)
        self.status = status


def say(text):
    print(text, flush=True)


# ---- job folder --------------------------------------------------------------------------------


def read_ini(path):
    """Sections of key/value pairs; names compared ignoring ASCII case, blanks dropped, ';' comments."""
    if os.path.getsize(path) > MAX_INI_BYTES:
        raise OriginError("%s is larger than 1 MiB" % path)
    with open(path, "rb") as f:
        try:
            text = f.read().decode("utf-8-sig", errors="strict")
        except UnicodeDecodeError:
            raise OriginError("%s is not UTF-8" % path) from None
    sections = {}
    current = None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith(";"):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1].strip().lower(), {})
            continue
        name, sep, value = line.partition("=")
        if not sep or current is None:
            raise OriginError("%s line %d is neither a [section] nor a key=value line" % (path, number))
        value = value.strip()
        if any(ord(c) < 32 or ord(c) == 127 for c in value):
            raise OriginError("%s line %d holds a control character" % (path, number))
        current[name.strip().lower()] = value
    return sections


def safe_name(text, what):
    """A single file name that cannot leave its folder."""
    if (not text or text in (".", "..") or "/" in text or "\\" in text or "\0" in text
            or any(ord(c) < 32 or ord(c) == 127 for c in text)):
        raise OriginError("%s %r is not a plain file name" % (what, text))
    return text


def safe_url_path(path, what):
    """A URL path as its decoded segments; refuses segments that would climb out of the served tree."""
    if not path.startswith("/"):
        raise OriginError("%s %r does not start with '/'" % (what, path))
    segments = [urllib.parse.unquote(s) for s in path.split("/")[1:]]
    if not segments or any(not s for s in segments):
        raise OriginError("%s %r has an empty segment" % (what, path))
    for s in segments:
        safe_name(s, what + " segment")
    return segments


def address(text, what):
    """'ip:port' on loopback as (ip, port)."""
    host, sep, port = text.rpartition(":")
    try:
        packed = socket.inet_aton(host)
        number = int(port)
    except (OSError, ValueError):
        raise OriginError("[Origin] %s=%r is not ip:port" % (what, text)) from None
    if not sep or packed[0] != 127 or not 0 < number < 65536 or socket.inet_ntoa(packed) != host:
        raise OriginError("[Origin] %s=%r is not an ip:port on 127.0.0.0/8" % (what, text))
    return host, number


def part_list(text, what):
    if not text.strip():
        return []
    try:
        parts = sorted({int(x) for x in text.split(",")})
    except ValueError:
        raise OriginError("[Origin] %s=%r is not a list of part numbers" % (what, text)) from None
    if any(not 0 <= i < PART_COUNT for i in parts):
        raise OriginError("[Origin] %s=%r names a part outside 0..6" % (what, text))
    return parts


def bdecode(data, at=0, depth=0):
    """One bencoded value at `at`: (value, end). Dictionaries keep the raw span of their 'info' value."""
    if depth > 64:
        raise ValueError("nested too deeply")
    if at >= len(data):
        raise ValueError("truncated")
    lead = data[at:at + 1]
    if lead == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if lead in (b"l", b"d"):
        at += 1
        items = []
        info_span = None
        while data[at:at + 1] != b"e":
            start = at
            value, at = bdecode(data, at, depth + 1)
            if lead == b"d" and len(items) % 2 == 1 and items[-1] == b"info":
                info_span = (start, at)
            items.append(value)
            if at >= len(data):
                raise ValueError("truncated")
        if lead == b"l":
            return items, at + 1
        if len(items) % 2:
            raise ValueError("dictionary without a value")
        result = dict(zip(items[0::2], items[1::2]))
        if info_span is not None:
            result[b"__info_span__"] = info_span
        return result, at + 1
    colon = data.index(b":", at)
    length = int(data[at:colon])
    if length < 0 or colon + 1 + length > len(data):
        raise ValueError("string runs past the end")
    return data[colon + 1:colon + 1 + length], colon + 1 + length


def read_torrent(path):
    if os.path.getsize(path) > MAX_TORRENT_BYTES:
        raise OriginError("%s is larger than 16 MiB" % path)
    with open(path, "rb") as f:
        data = f.read()
    try:
        top, _ = bdecode(data)
        span = top[b"__info_span__"]
        info = top[b"info"]
        length = info[b"length"]
        piece_length = info[b"piece length"]
        pieces = len(info[b"pieces"]) // 20
        web_seeds = top.get(b"url-list", [])
    except (ValueError, KeyError, TypeError, IndexError, AttributeError):
        raise OriginError("%s is not a single-file v1 torrent" % path) from None
    return {
        "info_hash": hashlib.sha1(data[span[0]:span[1]]).hexdigest(),
        "length": length,
        "piece_length": piece_length,
        "pieces": pieces,
        "web_seeds": bool(web_seeds),
    }


def read_job(job_dir):
    ini_path = os.path.join(job_dir, "job.ini")
    if not os.path.isfile(ini_path):
        raise OriginError("%s is missing: --job must name a job folder" % ini_path)
    ini = read_ini(ini_path)
    origin = ini.get("origin")
    if origin is None:
        raise OriginError("%s has no [Origin] section" % ini_path)
    parts_dir_name = origin.get("partsdir", "parts")
    parts_dir = os.path.join(job_dir, *[safe_name(s, "[Origin] PartsDir") for s in parts_dir_name.split("/")])
    job = {
        "http": address(origin.get("http", ""), "Http"),
        "tracker": address(origin.get("tracker", ""), "Tracker"),
        "stats": address(origin.get("stats", ""), "Stats"),
        "seed": address(origin.get("seed", ""), "Seed"),
        "seed_whole": part_list(origin.get("seedwhole", ""), "SeedWhole"),
        "seed_partial": part_list(origin.get("seedpartial", ""), "SeedPartial"),
        "parts": [],
        "resource_list": os.path.join(job_dir, "resourcelist.xml"),
    }
    if set(job["seed_whole"]) & set(job["seed_partial"]):
        raise OriginError("[Origin] SeedWhole and SeedPartial name the same part")
    for i in range(PART_COUNT):
        section = ini.get("part%d" % i)
        if section is None:
            raise OriginError("%s has no [Part%d] section" % (ini_path, i))
        name = safe_name(section.get("name", ""), "[Part%d] Name" % i)
        data = os.path.join(parts_dir, name)
        torrent = os.path.join(job_dir, safe_name(section.get("torrent", ""), "[Part%d] Torrent" % i))
        url = section.get("url", "")
        parsed = urllib.parse.urlsplit(url)
        if parsed.scheme != "http" or not parsed.path:
            raise OriginError("[Part%d] Url=%r is not an http:// URL" % (i, url))
        if not os.path.isfile(data):
            raise OriginError("part %d's file %s is missing" % (i, data))
        if not os.path.isfile(torrent):
            raise OriginError("part %d's torrent %s is missing" % (i, torrent))
        meta = read_torrent(torrent)
        size = os.path.getsize(data)
        if meta["length"] != size or str(size) != section.get("size", str(size)):
            raise OriginError("part %d: the file, its torrent and [Part%d] Size disagree on its size" % (i, i))
        job["parts"].append({
            "index": i, "name": name, "data": data, "torrent": torrent, "url": url,
            "url_segments": safe_url_path(parsed.path, "[Part%d] Url path" % i), **meta,
        })
    return job


def mirror_paths(job):
    """(ip, port, segments, part) for each mirror of resourcelist.xml on a loopback address.

    A mirror's URL is "http://" + ip + middle-dir + file-name; mirrors elsewhere are left alone.
    """
    path = job["resource_list"]
    if not os.path.isfile(path):
        return []
    if os.path.getsize(path) > MAX_LIST_BYTES:
        raise OriginError("%s is larger than 4 MiB" % path)
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as e:
        raise OriginError("%s is not well-formed XML: %s" % (path, e)) from None
    by_url = {p["url"]: p for p in job["parts"]}
    found = []
    for resource in root.findall("./resources/resource"):
        part = by_url.get(resource.get("task", ""))
        if part is None:
            continue
        for cdn in resource.findall("cdn"):
            middle, file_name = cdn.get("middle-dir", ""), cdn.get("file-name", "")
            for ip in cdn.findall("ip"):
                url = "http://" + (ip.text or "").strip() + middle + file_name
                parsed = urllib.parse.urlsplit(url)
                try:
                    packed = socket.inet_aton(parsed.hostname or "")
                    port = parsed.port or 80
                except (OSError, ValueError):
                    continue
                if packed[0] != 127 or not parsed.path:
                    continue
                segments = safe_url_path(parsed.path, "mirror path of part %d" % part["index"])
                found.append((socket.inet_ntoa(packed), port, segments, part))
    return found


# ---- ports -------------------------------------------------------------------------------------


def bind_error(ip, port, udp=False):
    """None when the port can be bound, else the reason it cannot."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
    try:
        if not udp:
            # As the servers do: a closed connection's TIME_WAIT does not hold the port.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((ip, port))
        return None
    except OSError as e:
        return e.strerror
    finally:
        s.close()


def check_free(ip, port, what, udp=False):
    error = bind_error(ip, port, udp)
    if error is not None:
        raise OriginError("port %d (%s %s on %s) is not free: %s; is another demo origin running?" % (
            port, what, "UDP" if udp else "TCP", ip, error), EXIT_PORT_TAKEN)


def tcp_answers(ip, port):
    try:
        with socket.create_connection((ip, port), timeout=1):
            return True
    except OSError:
        return False


def http_get(ip, port, path, headers=None, timeout=3):
    """(status, body) of a plain HTTP/1.0 GET, or None."""
    request = "GET %s HTTP/1.0\r\nHost: %s:%d\r\n" % (path, ip, port)
    for k, v in (headers or {}).items():
        request += "%s: %s\r\n" % (k, v)
    try:
        with socket.create_connection((ip, port), timeout=timeout) as s:
            s.sendall((request + "\r\n").encode())
            reply = b""
            while len(reply) < (1 << 20):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
    except OSError:
        return None
    head, _, body = reply.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return (int(m.group(1)), body) if m else None


def tracker_counts(job, info_hash):
    """(complete, incomplete) that the tracker answers for a torrent, or None.

    A "stopped" announce is answered with the counts but adds no peer.
    """
    ip, port = job["tracker"]
    query = "/announce?info_hash=%s&peer_id=%s&port=1&uploaded=0&downloaded=0&left=0&compact=1&event=stopped" % (
        urllib.parse.quote(bytes.fromhex(info_hash), safe=""), "-DO0001-readycheck00")
    reply = http_get(ip, port, query)
    if reply is None or reply[0] != 200:
        return None
    try:
        value, _ = bdecode(reply[1])
        return value[b"complete"], value[b"incomplete"]
    except (ValueError, KeyError, TypeError):
        return None


def udp_tracker_connects(ip, port):
    """Whether the UDP tracker answers a connect request (the first step of every UDP announce)."""
    transaction = os.urandom(4)
    request = (0x41727101980).to_bytes(8, "big") + (0).to_bytes(4, "big") + transaction
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1)
        try:
            s.sendto(request, (ip, port))
            reply = s.recv(64)
        except OSError:
            return False
    return len(reply) >= 16 and reply[:4] == bytes(4) and reply[4:8] == transaction


# ---- processes ---------------------------------------------------------------------------------


def start_watchdog():
    """A process that leads the services' process group and kills that group once the pipe to this
    script closes: when this script dies, however it dies, nothing it started is left."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            # Nothing but the pipe: a copy of an output pipe would keep a reader of it waiting.
            devnull = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            os.closerange(3, read_end)
            os.closerange(read_end + 1, 1 << 16)
            os.setpgid(0, 0)
            for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal.signal(s, signal.SIG_IGN)
            while os.read(read_end, 64):
                pass
            group = os.getpgid(0)
            others = [p for p in group_members(group) if p != os.getpid()]
            if others:
                try:
                    os.killpg(group, signal.SIGTERM)
                except OSError:
                    pass
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and [p for p in group_members(group) if p != os.getpid()]:
                    time.sleep(0.05)
                if [p for p in group_members(group) if p != os.getpid()]:
                    os.killpg(group, signal.SIGKILL)
        finally:
            os._exit(0)
    os.close(read_end)
    # The group must exist before the first service joins it.
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass
    return pid, write_end


def group_members(group):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 2 and fields[0] != "Z" and int(fields[2]) == group:
            members.append(int(entry))
    return members


class Service:
    def __init__(self, name, argv, log_path, group, lines=False):
        self.name = name
        self.log_path = log_path
        self.lines = []
        self.lines_lock = threading.Lock()
        log = open(log_path, "ab")
        try:
            self.process = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE if lines else log,
                stderr=subprocess.STDOUT, process_group=group, close_fds=True)
        except OSError as e:
            log.close()
            raise OriginError("cannot start %s (%s): %s" % (name, argv[0], e.strerror)) from None
        if lines:
            self.reader = threading.Thread(target=self._collect, args=(log,), daemon=True)
            self.reader.start()
        else:
            log.close()

    def _collect(self, log):
        with log:
            for raw in self.process.stdout:
                log.write(raw)
                log.flush()
                with self.lines_lock:
                    self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def line_starting(self, prefix):
        with self.lines_lock:
            return next((line for line in self.lines if line.startswith(prefix)), None)

    def running(self):
        return self.process.poll() is None

    def stop(self, grace):
        if self.running():
            try:
                self.process.terminate()
                self.process.wait(grace)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def last_lines(self, count=15):
        try:
            with open(self.log_path, "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            lines = []
        return "\n".join("  " + line for line in lines[-count:])


# ---- the services' configurations ---------------------------------------------------------------


def fresh_dir(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)
    os.makedirs(path)
    return path


MAX_LISTENS = 16


def served_paths(job):
    """({url path: file}, listen addresses): the parts at their Url paths, the loopback mirrors of
    the resource list, and the list itself."""
    targets = {}

    def add(segments, target, what):
        key = "/".join(segments)
        if targets.setdefault(key, target) != target:
            raise OriginError("%s: /%s is served twice with different files" % (what, key))

    for part in job["parts"]:
        add(part["url_segments"], part["data"], "[Part%d] Url" % part["index"])
    listens = {job["http"]}
    for ip, port, segments, part in mirror_paths(job):
        add(segments, part["data"], "resourcelist.xml")
        listens.add((ip, port))
    if len(listens) > MAX_LISTENS:
        raise OriginError("resourcelist.xml names more than %d loopback mirror addresses" % (MAX_LISTENS - 1))
    if os.path.isfile(job["resource_list"]):
        add(["resourcelist.xml"], job["resource_list"], "resourcelist.xml")
    keys = set(targets)
    for key in keys:
        # A path cannot be a file and a folder at once.
        if any(other.startswith(key + "/") for other in keys):
            raise OriginError("/%s is served as a file and as a folder" % key)
    return targets, sorted(listens)


def served_tree(work, targets):
    """work/www: a link per served path to the file it serves."""
    www = fresh_dir(os.path.join(work, "www"))
    for key, target in targets.items():
        link = os.path.join(www, *key.split("/"))
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(os.path.abspath(target), link)
    return www


def nginx_config(work, www, listens, rate_kib=0):
    home = fresh_dir(os.path.join(work, "nginx"))
    temp = os.path.join(home, "temp")
    os.makedirs(temp)
    listen_lines = "".join("    listen %s:%d;\n" % a for a in listens)
    config = (
        # One process in the foreground: no workers that change user, nothing left behind.
        "daemon off;\n"
        "master_process off;\n"
        "pid %(home)s/nginx.pid;\n"
        "error_log %(home)s/error.log info;\n"
        "events { worker_connections 512; }\n"
        "http {\n"
        "  log_format origin '$remote_addr \"$request\" $status $body_bytes_sent range=\"$http_range\" "
        "host=\"$http_host\" agent=\"$http_user_agent\"';\n"
        "  access_log %(home)s/access.log origin;\n"
        "  client_body_temp_path %(temp)s/body;\n"
        "  proxy_temp_path %(temp)s/proxy;\n"
        "  fastcgi_temp_path %(temp)s/fastcgi;\n"
        "  uwsgi_temp_path %(temp)s/uwsgi;\n"
        "  scgi_temp_path %(temp)s/scgi;\n"
        "  types { application/xml xml; }\n"
        "  default_type application/octet-stream;\n"
        "  sendfile on;\n"
        "  keepalive_timeout 30;\n"
        "%(rate)s"
        "  server {\n"
        "%(listens)s"
        "    server_name _;\n"
        "    root %(www)s;\n"
        "    autoindex off;\n"
        "  }\n"
        "}\n") % {"home": home, "temp": temp, "www": www, "listens": listen_lines,
                    # Each response's pace, so that a download on loopback lasts long enough to watch.
                    "rate": ("  limit_rate %dk;\n" % rate_kib) if rate_kib > 0 else ""}
    path = os.path.join(home, "nginx.conf")
    with open(path, "w") as f:
        f.write(config)
    return home, path


def seed_config(job, work):
    """work/seed: the seed's data (links to whole parts, half-filled copies of partial ones) and
    its list of torrents."""
    home = fresh_dir(os.path.join(work, "seed"))
    items = []
    for i in job["seed_whole"] + job["seed_partial"]:
        part = job["parts"][i]
        save = os.path.join(home, "data", str(i))
        os.makedirs(save)
        target = os.path.join(save, part["name"])
        if i in job["seed_whole"]:
            os.symlink(os.path.abspath(part["data"]), target)
            keep = part["pieces"]
        else:
            # The first half of the pieces, the rest zeros: the seed's check finds those missing.
            keep = part["pieces"] // 2
            with open(part["data"], "rb") as src, open(target, "wb") as dst:
                left = keep * part["piece_length"]
                while left > 0:
                    block = src.read(min(left, 1 << 20))
                    if not block:
                        break
                    dst.write(block)
                    left -= len(block)
                dst.truncate(part["length"])
        items.append({"index": i, "torrent": os.path.abspath(part["torrent"]), "save": save,
                      "name": part["name"], "keep_pieces": keep, "pieces": part["pieces"]})
    path = os.path.join(home, "seed.json")
    with open(path, "w") as f:
        json.dump({"items": items}, f, indent=1)
    return home, path


def claim_work_folder(work):
    """Parts of --work are emptied on each start: never those of a folder this script did not make."""
    work = os.path.abspath(work)
    # The folder's path is written into nginx's configuration: nothing in it may read as syntax there.
    if re.search(r"[\s\"'\\$;{}#]", work) or any(ord(c) < 32 for c in work):
        raise OriginError("--work %r holds a blank or one of \" ' \\ $ ; { } #: choose a plain path" % work)
    marker = os.path.join(work, ".demo_origin_work")
    if os.path.isdir(work) and os.listdir(work) and not os.path.exists(marker):
        raise OriginError("--work %s is a folder with other files in it: give a new or empty one" % work)
    os.makedirs(work, exist_ok=True)
    with open(marker, "w") as f:
        f.write("made by demo_origin.py\n")


# ---- the origin --------------------------------------------------------------------------------


class Origin:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.services = []
        self.watchdog = None
        self.watchdog_pipe = None
        self.stop_reason = None
        self.started = False

    def start(self):
        job = read_job(os.path.abspath(self.args.job))
        self.job = job
        for program, package in (("nginx", "nginx-light"), ("opentracker", "opentracker")):
            if shutil.which(program, path="/usr/sbin:/usr/bin:" + os.environ.get("PATH", "")) is None:
                raise OriginError("%s is missing: install the Debian package %s" % (program, package))
        probe = subprocess.run([PYTHON, "-c", "import libtorrent"], capture_output=True)
        if probe.returncode != 0:
            raise OriginError("the Python module libtorrent is missing: install the Debian package python3-libtorrent")

        targets, listens = served_paths(job)
        ports = ([("HTTP", ip, port, False) for ip, port in listens] +
                 [("tracker", *job["tracker"], False), ("tracker", *job["tracker"], True),
                  ("statistics server", *job["stats"], False), ("seed", *job["seed"], False),
                  ("seed", *job["seed"], True)])
        # Before anything in --work is touched: it may be the folder of an origin that runs.
        for what, ip, port, udp in ports:
            check_free(ip, port, what, udp)
        with open(os.path.join(self.work, "ports.txt"), "w") as f:
            f.write("".join("%s %s %d\n" % ("udp" if udp else "tcp", ip, port) for _, ip, port, udp in ports))
        www = served_tree(self.work, targets)

        self.watchdog, self.watchdog_pipe = start_watchdog()
        group = self.watchdog
        self.started = True

        nginx_home, nginx_conf = nginx_config(self.work, www, listens, self.args.http_rate_kib)
        nginx = shutil.which("nginx", path="/usr/sbin:/usr/bin")
        self.services.append(Service(
            "nginx", [nginx, "-p", nginx_home, "-e", os.path.join(nginx_home, "error.log"), "-c", nginx_conf],
            os.path.join(nginx_home, "output.log"), group))

        # opentracker will not stay root: it changes into this folder as its root and drops to
        # nobody, who must be able to read the whitelist there.
        tracker_home = fresh_dir(os.path.join(self.work, "opentracker"))
        os.chmod(tracker_home, 0o755)
        with open(os.path.join(tracker_home, "whitelist.txt"), "w") as f:
            f.write("".join(p["info_hash"] + "\n" for p in job["parts"]))
        os.chmod(os.path.join(tracker_home, "whitelist.txt"), 0o644)
        ip, port = job["tracker"]
        self.services.append(Service(
            "opentracker", ["opentracker", "-i", ip, "-p", str(port), "-P", str(port), "-d", tracker_home,
                            "-w", "whitelist.txt", "-u", "nobody"],
            os.path.join(tracker_home, "output.log"), group))

        stats_home = fresh_dir(os.path.join(self.work, "stats"))
        ip, port = job["stats"]
        self.services.append(Service(
            "statistics server", [PYTHON, "-u", os.path.join(TOOLS, "stats_server", "stats_server.py"),
                                  "--host", ip, "--port", str(port),
                                  "--record", os.path.join(stats_home, "records.jsonl")],
            os.path.join(stats_home, "output.log"), group))

        seed_home, seed_json = seed_config(job, self.work)
        ip, port = job["seed"]
        tracker_url = "http://%s:%d/announce" % job["tracker"]
        self.seed = Service(
            "seed", [PYTHON, "-u", os.path.join(HERE, "seed.py"), "--config", seed_json, "--listen",
                     "%s:%d" % (ip, port), "--tracker", tracker_url,
                     "--timeout", str(self.args.max_seconds + 30)],
            os.path.join(seed_home, "output.log"), group, lines=True)
        self.services.append(self.seed)

        with open(os.path.join(self.work, "services.txt"), "w") as f:
            f.write("origin %d\nwatchdog %d\n" % (os.getpid(), self.watchdog))
            f.write("".join("%s %d\n" % (s.name.replace(" ", "_"), s.process.pid) for s in self.services))
        self.wait_ready()

    def failed_service(self):
        return next((s for s in self.services if not s.running()), None)

    def describe(self, service):
        return "%s ended with status %s; its last lines (%s):\n%s" % (
            service.name, service.process.returncode, service.log_path, service.last_lines())

    def checks(self):
        job = self.job
        first = job["parts"][0]
        http_ip, http_port = job["http"]
        return [
            ("nginx", lambda: (http_get(http_ip, http_port, "/" + "/".join(
                urllib.parse.quote(s) for s in first["url_segments"]), READY_CHECK_HEADERS) or (0,))[0] == 206),
            ("tracker", self.tracker_ready),
            ("seed", lambda: self.seed.line_starting("ready") is not None and tcp_answers(*job["seed"])),
            ("statistics server", lambda: tcp_answers(*job["stats"])),
        ]

    def tracker_ready(self):
        # Answers over UDP and HTTP, and knows the seed for each torrent it seeds.
        if not udp_tracker_connects(*self.job["tracker"]):
            return False
        seeded = self.job["seed_whole"] + self.job["seed_partial"]
        for i in seeded or [0]:
            counts = tracker_counts(self.job, self.job["parts"][i]["info_hash"])
            if counts is None or (seeded and sum(counts) < 1):
                return False
        return True

    def wait_ready(self):
        deadline = time.monotonic() + min(self.args.max_seconds, self.args.ready_seconds)
        pending = self.checks()
        while pending:
            if self.stop_reason:
                raise OriginError("stopped before it was ready (%s)" % self.stop_reason)
            dead = self.failed_service()
            if dead is not None:
                raise OriginError(self.describe(dead))
            error = self.seed.line_starting("error")
            if error is not None:
                raise OriginError("the seed failed: %s" % error[6:])
            pending = [(name, check) for name, check in pending if not check()]
            if pending and time.monotonic() > deadline:
                raise OriginError("not ready after %d s: %s do(es) not answer" % (
                    min(self.args.max_seconds, self.args.ready_seconds), ", ".join(n for n, _ in pending)))
            if pending:
                time.sleep(0.1)

    def run(self, parent):
        deadline = time.monotonic() + self.args.max_seconds
        while self.stop_reason is None:
            if parent is not None and os.getppid() != parent:
                self.stop_reason = "its parent ended"
            elif time.monotonic() > deadline:
                self.stop_reason = "the time limit of %d s" % self.args.max_seconds
            else:
                dead = self.failed_service()
                if dead is not None:
                    say("demo_origin: " + self.describe(dead))
                    return EXIT_FAILED
                time.sleep(0.2)
        return 0

    def stop(self):
        for s in reversed(self.services):
            try:
                s.process.terminate()
            except OSError:
                pass
        for s in reversed(self.services):
            s.stop(5)
        if self.watchdog_pipe is not None:
            os.close(self.watchdog_pipe)
            self.watchdog_pipe = None
        if self.watchdog is not None:
            os.waitpid(self.watchdog, 0)
            self.watchdog = None


def process_alive(pid):
    """Whether the process runs; an ended one that its parent has not reaped yet does not."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:].split()[:1] not in (["Z"], ["X"])


def read_records(path, fields):
    """The lines of a file the origin wrote, each split into `fields` parts."""
    records = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != fields:
                raise OriginError("%s holds a line that this script did not write: %r" % (path, line))
            records.append(parts)
    return records


def leftovers(work):
    """What the origin of `work` left behind: processes that run and ports that are still bound."""
    services = read_records(os.path.join(work, "services.txt"), 2)
    left = ["%s (pid %s) still runs" % (name, pid) for name, pid in services if process_alive(int(pid))]
    # Whatever a service started runs in the watchdog's process group, which outlives its leader.
    listed = {int(pid) for _, pid in services}
    for name, pid in services:
        if name == "watchdog":
            left += ["process %d of the services' group still runs" % p for p in group_members(int(pid))
                     if p not in listed]
    for kind, ip, port in read_records(os.path.join(work, "ports.txt"), 3):
        error = bind_error(ip, int(port), kind == "udp")
        if error is not None:
            left.append("%s port %s on %s is still bound (%s)" % (kind.upper(), port, ip, error))
    return left


def stop_running(work):
    """Stops the background origin of `work` and succeeds only once nothing of it runs or holds a port."""
    work = os.path.abspath(work)
    path = os.path.join(work, "demo_origin.pid")
    try:
        with open(path) as f:
            pid = int(f.read().split()[0])
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"demo_origin.py" not in f.read():
                raise OriginError("process %d of %s is not a demo origin" % (pid, path))
    except (OSError, ValueError, IndexError):
        raise OriginError("no demo origin runs for %s" % work) from None
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + STOP_SECONDS
    while process_alive(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if process_alive(pid):
        raise OriginError("the demo origin %d did not stop within %d s" % (pid, STOP_SECONDS))
    # The origin ends after its services and the watchdog, but what the watchdog killed last may
    # take a moment to end and free its ports.
    settle = time.monotonic() + 5
    left = leftovers(work)
    while left and time.monotonic() < settle:
        time.sleep(0.1)
        left = leftovers(work)
    if left:
        raise OriginError("the demo origin %d ended, but %s" % (pid, "; ".join(left)))
    return 0


def main():
    p = argparse.ArgumentParser(description="Serves a job folder on loopback: HTTP, tracker, seed, statistics.")
    p.add_argument("--job", help="the job folder (job.ini, torrents, parts, resourcelist.xml)")
    p.add_argument("--work", required=True, help="folder for configurations, pids, data copies and logs")
    p.add_argument("--foreground", action="store_true", help="stay attached; end with the parent")
    p.add_argument("--max-seconds", type=int, default=3600, help="stop everything after this long")
    p.add_argument("--ready-seconds", type=int, default=300, help="give up starting after this long")
    p.add_argument("--http-rate-kib", type=int, default=0,
                   help="serve each HTTP response at most this fast (KiB/s), 0 for no limit")
    p.add_argument("--stop", action="store_true", help="stop the background origin of --work")
    args = p.parse_args()
    try:
        if args.stop:
            return stop_running(args.work)
        if not args.job:
            raise OriginError("--job is required")
        if args.max_seconds <= 0 or args.ready_seconds <= 0:
            raise OriginError("--max-seconds and --ready-seconds must be positive")
        claim_work_folder(args.work)
    except OriginError as e:
        say("demo_origin: %s" % e)
        return e.status
    except OSError as e:
        say("demo_origin: %s: %s" % (e.filename or args.work, e.strerror))
        return EXIT_FAILED

    ready_pipe = None
    if not args.foreground:
        # The caller gets READY (or the failure) and its prompt back; the origin stays behind.
        read_end, write_end = os.pipe()
        if os.fork() != 0:
            os.close(write_end)
            with os.fdopen(read_end, "rb") as r:
                text = r.read().decode("utf-8", "replace")
            sys.stdout.write(text)
            sys.stdout.flush()
            return 0 if text.startswith("READY") else (EXIT_PORT_TAKEN if "is not free" in text else EXIT_FAILED)
        os.close(read_end)
        os.setsid()
        ready_pipe = os.fdopen(write_end, "w")
        # Later messages (a service that ended, the time limit) go to the origin's log.
        log = os.open(os.path.join(args.work, "demo_origin.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        devnull = os.open(os.devnull, os.O_RDONLY)
        os.dup2(devnull, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)

    def report(text):
        if ready_pipe is not None:
            ready_pipe.write(text + "\n")
            ready_pipe.flush()
        else:
            say(text)

    origin = Origin(args)
    parent = os.getppid() if args.foreground else None

    def on_signal(number, _frame):
        origin.stop_reason = signal.Signals(number).name

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    status = 0
    try:
        origin.start()
        if not args.foreground:
            with open(os.path.join(origin.work, "demo_origin.pid"), "w") as f:
                f.write("%d\n" % os.getpid())
        report("READY")
        if ready_pipe is not None:
            ready_pipe.close()
            ready_pipe = None
        status = origin.run(parent)
    except OriginError as e:
        report("demo_origin: %s" % e)
        status = e.status
    except OSError as e:
        report("demo_origin: %s: %s" % (e.filename or "", e.strerror))
        status = EXIT_FAILED
    except Exception as e:  # a fault of this script: still stop what it started
        report("demo_origin: internal error: %r" % e)
        status = EXIT_FAILED
    finally:
        origin.stop()
        if args.foreground and origin.started:
            say("STOPPED")
        pid_file = os.path.join(origin.work, "demo_origin.pid")
        if not args.foreground and os.path.exists(pid_file):
            os.unlink(pid_file)
    return status


if __name__ == "__main__":
    sys.exit(main())
