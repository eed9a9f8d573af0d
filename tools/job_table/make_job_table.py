#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Builds a job folder (resources/README.md) from the seven parts' torrents, URLs, names and MD5s.

    make_job_table.py --out DIR --resource-list-url URL \\
        --part NAME URL MD5 TORRENT [--part ...]  (seven times, part 0 first: the installer)
        [--size N ...] [--caption TEXT] [--telemetry-server http://HOST:PORT | --telemetry-ini FILE] ...

Sizes are taken from the torrents; a --size given per part (seven of them) must match. The torrents
are copied into the folder as part<i>.torrent and job.ini is written last, atomically. Every value
is checked; a bad one stops the tool with a message and exit code 2, and nothing is written.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

PART_COUNT = 7
MD5_RE = re.compile(r"^[0-9a-fA-F]{32}$")
SERVER_RE = re.compile(r"^https?://[^/\s:@\\]+(:[0-9]{1,5})?$")
IPV4_RE = re.compile(r"^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$")
LABEL_RE = re.compile(r"^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$")
HOST_CAP = 127
MAX_DHT_ROUTERS = 8
TORRENT_CAP = 16 << 20
TELEMETRY_INI_CAP = 4095

# The texts of the real job.
DEFAULT_TEXTS = {
    "Caption": "沃尔纳高速下载器",
    "VersionCaption": "版本：2015.01.06.10",
    "GameFolder": "VORNA150108",
    "GameId": "100002600",
    "GVersion": "d2015.01.06.10",
    "Channel": "1",
    "AppVersionFallback": "1.0.3",
}


# The [Job] keys that may be empty.
OPTIONAL_KEYS = ("ListenAddress", "RendezvousHost", "RendezvousPort", "DhtBootstrap", "UpnpInterface",
                 "TelemetryServer")


class JobError(Exception):
    pass


def bdecode(data, at=0, depth=0):
    """One standard bencoded value at `at`: (value, next offset). Raises JobError when malformed."""
    if depth > 64:
        raise JobError("nested too deep")
    if at >= len(data):
        raise JobError("truncated")
    c = data[at:at + 1]
    if c == b"i":
        end = data.find(b"e", at)
        if end < 0 or not re.fullmatch(rb"-?[0-9]+", data[at + 1:end]):
            raise JobError("bad integer")
        return int(data[at + 1:end]), end + 1
    if c in (b"l", b"d"):
        at += 1
        items = []
        while at < len(data) and data[at:at + 1] != b"e":
            value, at = bdecode(data, at, depth + 1)
            items.append(value)
        if at >= len(data):
            raise JobError("truncated")
        if c == b"l":
            return items, at + 1
        if len(items) % 2 or not all(isinstance(k, bytes) for k in items[::2]):
            raise JobError("bad dictionary")
        return dict(zip(items[::2], items[1::2])), at + 1
    colon = data.find(b":", at)
    if colon < 0 or not data[at:colon].isdigit():
        raise JobError("bad string")
    end = colon + 1 + int(data[at:colon])
    if end > len(data):
        raise JobError("truncated")
    return data[colon + 1:end], end


def torrent_length(data):
    """The length of the one file a single-file torrent describes."""
    root, end = bdecode(data)
    if end != len(data) or not isinstance(root, dict) or not isinstance(root.get(b"info"), dict):
        raise JobError("not a torrent")
    info = root[b"info"]
    length, piece_length, pieces = info.get(b"length"), info.get(b"piece length"), info.get(b"pieces")
    if b"files" in info or not isinstance(length, int) or length <= 0:
        raise JobError("not a single-file torrent")
    if not isinstance(piece_length, int) or piece_length <= 0 or not isinstance(pieces, bytes):
        raise JobError("bad piece layout")
    if len(pieces) != 20 * ((length + piece_length - 1) // piece_length):
        raise JobError("piece hashes do not fit the length")
    return length


def check_text(key, value, may_be_empty=False):
    if not value and not may_be_empty:
        raise JobError(f"{key}: empty")
    if any(ord(ch) < 0x20 or ord(ch) == 0x7F for ch in value):
        raise JobError(f"{key}: holds a control character")
    return value


def is_host_name(text):
    """A dotted IPv4 address or a host name, as job_embed takes them."""
    if not text or len(text) > HOST_CAP:
        return False
    if all(c in "0123456789." for c in text):
        return bool(IPV4_RE.match(text))
    return all(LABEL_RE.match(label) for label in text.split("."))


def is_port(text):
    return bool(re.fullmatch(r"[0-9]{1,5}", text)) and 1 <= int(text) <= 65535


def check_host_port_list(key, text):
    if not text:
        return
    items = [item.strip(" ") for item in text.split(",")]
    if len(items) > MAX_DHT_ROUTERS:
        raise JobError(f"{key}: more than {MAX_DHT_ROUTERS} routers")
    for item in items:
        host, colon, port = item.rpartition(":")
        if not colon or not is_port(port) or not is_host_name(host):
            raise JobError(f"{key}: {item!r} is not host:port")


def check_file_name(key, name):
    check_text(key, name)
    if name == "." or ".." in name or "/" in name or "\\" in name:
        raise JobError(f"{key}: {name!r} is not a plain file name")
    return name


def check_url(key, url, allow_https=False):
    check_text(key, url)
    schemes = ("http://", "https://") if allow_https else ("http://",)
    scheme = next((s for s in schemes if url.startswith(s)), None)
    host = url[len(scheme):].split("/", 1)[0] if scheme else ""
    if not host or host.startswith(":") or "@" in host or " " in url or "\\" in url:
        raise JobError(f"{key}: {url!r} is not an {' or '.join(s[:-3] for s in schemes)} URL")
    return url


def write_job_folder(out, parts, texts, extra_sections=(), telemetry_ini=None):
    """Writes `out`/job.ini and the torrents.

    parts: seven dicts with name, url, md5, size (or None) and torrent (bytes).
    texts: the [Job] keys. extra_sections: (section, [(key, value)]) written after the parts.
    telemetry_ini: the text of dataupload.tvconf, or None to leave it out.
    """
    if len(parts) != PART_COUNT:
        raise JobError(f"{len(parts)} parts given; a job has {PART_COUNT}")
    names = set()
    lines = ["; A job folder for the Tolvane build (resources/README.md).", "[Job]"]
    for key in ("Caption", "VersionCaption", "GameFolder", "GameId", "GVersion", "Channel",
                "AppVersionFallback", "ResourceListUrl", "ListenAddress", "RendezvousHost", "RendezvousPort",
                "DhtBootstrap", "UpnpInterface", "TelemetryServer"):
        value = texts.get(key, "")
        check_text(key, value, may_be_empty=key in OPTIONAL_KEYS)
        lines.append(f"{key}={value}")
    check_file_name("GameFolder", texts["GameFolder"])
    check_url("ResourceListUrl", texts["ResourceListUrl"], allow_https=True)
    for key in ("ListenAddress", "UpnpInterface"):
        if texts.get(key) and not IPV4_RE.match(texts[key]):
            raise JobError(f"{key}: {texts[key]!r} is not a dotted IPv4 address")
    if texts.get("RendezvousHost") and not is_host_name(texts["RendezvousHost"]):
        raise JobError(f"RendezvousHost: {texts['RendezvousHost']!r} is not a host name or dotted IPv4 address")
    if texts.get("RendezvousPort") and not is_port(texts["RendezvousPort"]):
        raise JobError(f"RendezvousPort: {texts['RendezvousPort']!r} is not a number from 1 to 65535")
    check_host_port_list("DhtBootstrap", texts.get("DhtBootstrap", ""))
    if texts.get("TelemetryServer") and not SERVER_RE.match(texts["TelemetryServer"]):
        raise JobError(f"TelemetryServer: {texts['TelemetryServer']!r} is not of the form http://host:port")
    if telemetry_ini is None and not texts.get("TelemetryServer"):
        raise JobError("TelemetryServer: needed when no telemetry INI is given")
    if telemetry_ini is not None:
        encoded = telemetry_ini.encode("utf-8")
        if not encoded or len(encoded) > TELEMETRY_INI_CAP or b"\0" in encoded:
            raise JobError(f"telemetry INI: empty, longer than {TELEMETRY_INI_CAP} bytes or holds a NUL byte")

    for i, p in enumerate(parts):
        key = f"Part{i}"
        check_file_name(f"{key} name", p["name"])
        if p["name"] in names:
            raise JobError(f"{key} name: {p['name']!r} is the name of an earlier part")
        names.add(p["name"])
        check_url(f"{key} URL", p["url"])
        if not MD5_RE.match(p["md5"]):
            raise JobError(f"{key} MD5: {p['md5']!r} is not 32 hexadecimal digits")
        if len(p["torrent"]) > TORRENT_CAP:
            raise JobError(f"{key} torrent: larger than {TORRENT_CAP} bytes")
        try:
            length = torrent_length(p["torrent"])
        except JobError as e:
            raise JobError(f"{key} torrent: {e}") from None
        size = length if p.get("size") is None else p["size"]
        if size != length:
            raise JobError(f"{key} size: {size} differs from the torrent's length {length}")
        if not 1 <= size <= 0xFFFFFFFF:
            raise JobError(f"{key} size: {size} does not fit 32 bits")
        lines += [f"[{key}]", f"Name={p['name']}", f"Url={p['url']}", f"Md5={p['md5'].lower()}",
                  f"Size={size}", f"Torrent=part{i}.torrent"]
    for section, entries in extra_sections:
        lines.append(f"[{section}]")
        lines += [f"{k}={check_text(k, v)}" for k, v in entries]

    os.makedirs(out, exist_ok=True)
    for i, p in enumerate(parts):
        write_atomically(os.path.join(out, f"part{i}.torrent"), p["torrent"])
    ini_path = os.path.join(out, "dataupload.tvconf")
    if telemetry_ini is not None:
        write_atomically(ini_path, telemetry_ini.encode("utf-8"))
    elif os.path.lexists(ini_path):
        os.remove(ini_path)
    write_atomically(os.path.join(out, "job.ini"), ("\n".join(lines) + "\n").encode("utf-8"))


def write_atomically(path, data):
    folder = os.path.dirname(path) or "."
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.remove(temp)
        raise


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True, help="the job folder to write")
    parser.add_argument("--part", nargs=4, action="append", default=[], metavar=("NAME", "URL", "MD5", "TORRENT"),
                        help="one part; seven times, part 0 (the installer) first")
    parser.add_argument("--size", type=int, action="append", default=None, help="the parts' sizes, seven times")
    parser.add_argument("--resource-list-url", required=True)
    for option, key in (("--caption", "Caption"), ("--version-caption", "VersionCaption"),
                        ("--game-folder", "GameFolder"), ("--game-id", "GameId"), ("--gversion", "GVersion"),
                        ("--channel", "Channel"), ("--app-version-fallback", "AppVersionFallback")):
        parser.add_argument(option, dest=key, default=DEFAULT_TEXTS[key])
    parser.add_argument("--listen-address", default="")
    parser.add_argument("--upnp-interface", default="")
    parser.add_argument("--rendezvous-host", default="", help="the UDP transport's rendezvous server; none by default")
    parser.add_argument("--rendezvous-port", default="", help="its port; 82 by default")
    parser.add_argument("--dht-bootstrap", default="", help="DHT bootstrap routers, host:port[,host:port...]")
    parser.add_argument("--telemetry-server", default="http://127.0.0.1:18090")
    parser.add_argument("--telemetry-ini", help="a telemetry INI file to carry instead of the shipped one")
    args = parser.parse_args(argv)
    try:
        if args.size is not None and len(args.size) != PART_COUNT:
            raise JobError(f"{len(args.size)} sizes given; give none or {PART_COUNT}")
        parts = []
        for i, (name, url, md5, torrent) in enumerate(args.part):
            with open(torrent, "rb") as f:
                data = f.read(TORRENT_CAP + 1)
            parts.append({"name": name, "url": url, "md5": md5, "torrent": data,
                          "size": None if args.size is None else args.size[i]})
        telemetry_ini = None
        if args.telemetry_ini:
            with open(args.telemetry_ini, "rb") as f:
                telemetry_ini = f.read(TELEMETRY_INI_CAP + 1).decode("utf-8")
        texts = {key: getattr(args, key) for key in DEFAULT_TEXTS}
        texts.update(ResourceListUrl=args.resource_list_url, ListenAddress=args.listen_address,
                     UpnpInterface=args.upnp_interface, TelemetryServer=args.telemetry_server,
                     RendezvousHost=args.rendezvous_host, RendezvousPort=args.rendezvous_port,
                     DhtBootstrap=args.dht_bootstrap)
        write_job_folder(args.out, parts, texts, telemetry_ini=telemetry_ini)
    except (JobError, OSError, UnicodeDecodeError) as e:
        print(f"make_job_table: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
