#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A statistics-server double for tests: listens on loopback only (127.0.0.1 unless --host says).

It takes the telemetry form posts (batch "data=...", single events "code=...&info=...", the device
inventory "info=..."), undoes the client's form escaping ("_" is a space, then %XX), checks the
JSON, and answers {"error":0} or an error. Each request is appended to the record file as one JSON
line: {"path", "content_type", "fields", "batch" (the parsed array or null), "reply"}.

Batch entries and events must carry MachId, Mac, OS and Sessionid, device inventories Data_Date,
Mac_Address, IP and Client_Info, and all of them the body members DVersion, GameID, AppVersion and
GVersion.

The first path segment chooses the behaviour:
  /ok/...          check and answer {"error":0} (or {"error":2,...} when the body is malformed)
  /error/...       answer {"error":1}
  /slow/...        record {"path", "waiting": true} at once, wait --slow-seconds, then behave like /ok
  /status500/...   answer HTTP 500 with the body {"error":0}
The bound port is printed as "PORT <n>" on standard output once the server listens.
"""
import argparse
import http.server
import json
import re
import sys
import threading
import time
import urllib.parse

IDENTITY_MEMBERS = ("MachId", "Mac", "OS", "Sessionid")
BODY_MEMBERS = ("DVersion", "GameID", "AppVersion", "GVersion")


def form_unescape(text):
    return urllib.parse.unquote_to_bytes(text.replace("_", " ")).decode("utf-8")


def decode_form(body):
    fields = {}
    for part in body.split("&"):
        if not part:
            continue
        name, sep, value = part.partition("=")
        if not sep:
            raise ValueError("field without '=': %r" % part[:40])
        fields[name] = form_unescape(value)
    return fields


DEVICE_MEMBERS = ("Data_Date", "Mac_Address", "IP", "Client_Info")


def check_info(info, with_sequence, members=IDENTITY_MEMBERS):
    obj = json.loads(info)
    if not isinstance(obj, dict):
        raise ValueError("info is not an object")
    for name in members + BODY_MEMBERS:
        if name not in obj:
            raise ValueError("info lacks " + name)
    if with_sequence and not isinstance(obj.get("Sequence"), int):
        raise ValueError("info lacks a numeric Sequence")
    return obj


def check_batch(text):
    batch = json.loads(text)
    if not isinstance(batch, list):
        raise ValueError("data is not an array")
    if len(batch) > 20:
        raise ValueError("more than 20 entries")
    for entry in batch:
        if entry == 0:
            continue  # an entry the client refused
        if not isinstance(entry, dict) or set(entry) != {"code", "info"}:
            raise ValueError("entry is not {code, info}")
        if not re.fullmatch(r"[0-9]{8}", entry["code"]):
            raise ValueError("bad code %r" % entry["code"])
        check_info(entry["info"], True)
    return batch


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # bodies carry identifiers: log nothing
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("ascii", "replace")
        mode = self.path.strip("/").split("/")[0]
        if mode == "slow":
            self.server.append({"path": self.path, "waiting": True})
            time.sleep(self.server.slow_seconds)
            mode = "ok"
        record = {"path": self.path, "content_type": self.headers.get("Content-Type", ""), "fields": None,
                  "batch": None}
        status = 200
        try:
            fields = decode_form(raw)
            record["fields"] = fields
            if "data" in fields:
                record["batch"] = check_batch(fields["data"])
            elif "info" in fields and "code" in fields:
                check_info(fields["info"], False)
                if not re.fullmatch(r"[0-9]{1,8}", fields["code"]):
                    raise ValueError("bad code")
            elif "info" in fields:  # the device inventory
                info = check_info(fields["info"], False, DEVICE_MEMBERS)
                if not isinstance(info["Client_Info"], list) or len(info["Client_Info"]) != 3:
                    raise ValueError("Client_Info is not [hardware, software, os]")
            else:
                raise ValueError("no data or info field")
            reply = {"error": 0}
        except (ValueError, UnicodeDecodeError) as e:
            reply = {"error": 2, "msg": str(e)}
        if mode == "error":
            reply = {"error": 1}
        elif mode == "status500":
            status, reply = 500, {"error": 0}
        record["reply"] = reply
        self.server.append(record)
        body = json.dumps(reply, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def append(self, record):
        with self.record_lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True, help="file that receives one JSON line per request")
    parser.add_argument("--port", type=int, default=0, help="0: a free port chosen by the kernel")
    parser.add_argument("--host", default="127.0.0.1", help="an address on 127.0.0.0/8 to listen on")
    parser.add_argument("--slow-seconds", type=float, default=5.0)
    args = parser.parse_args()
    if not args.host.startswith("127.") or args.host.count(".") != 3:
        parser.error("--host must be an IPv4 address on 127.0.0.0/8")
    server = Server((args.host, args.port), Handler)
    server.record_path = args.record
    server.record_lock = threading.Lock()
    server.slow_seconds = args.slow_seconds
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
