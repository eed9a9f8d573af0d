# SPDX-License-Identifier: MIT
"""A scripted HTTP server that serves one file correctly except for one misbehaviour chosen by --fault.

It serves the file at --path (and, for the redirect faults, the paths that lead to it) on
127.0.0.x, one request per connection, and prints every request it reads. Nothing it does needs
the network beyond its own listening socket.

Faults:
  none            a correct server: 206 with Content-Range for a Range, else 200 with the file
  ignores_range   200 with the whole file to every request, Range or not
  cut_body        the right header, then at most --cut bytes of the body, then a close
  cut_two_thirds  the right header, then the first two thirds of the body (at least a byte), then a
                  close
  reset_body      the same as cut_body, then a reset (RST) instead of a close
  reset_half      the right header, then the first half of the body (at least a byte), then a reset
  fail_then_serve the first --times requests answered with --status (and a Retry-After of
                  --retry-after seconds, or of an HTTP-date --retry-date seconds ahead), then a
                  correct server
  silent_then_serve the first --times requests read and never answered (the connection held until
                  the client closes it), then a correct server
  corrupt_piece   a correct server whose file has one byte changed at --corrupt-at
  chunked         the file in "Transfer-Encoding: chunked" without Content-Length (a 206 names
                  its Content-Range)
  chunked_gzip    the same, gzip-compressed, with "Content-Encoding: gzip"
  no_length       the right answer without Content-Length, its body ended by the close
  long_length     a Content-Length 1000 bytes above the body, the body, then the connection held
                  open until the client closes it (or --timeout)
  trickle_headers the header one byte a second
  huge_headers    a header of 80 KiB of filler lines before its end
  bare_cr         every line of the header ended by a CR alone
  garbage_status  a first line that is no status line, then a header and the file
  empty_reply     the request read, then the connection closed without a byte
  dot_redirect    every path but /real/<file name> answered "302 Location: ../real/./<file name>"
                  (paths are taken literally, as many small servers do)
  host_redirect   every path but /real/<file name> answered with an absolute Location built
                  from the request's Host line: "http://" + Host + "/real/<file name>"
  redirect_chain  /hop/1 to /hop/<--hops> in turn, each a 302 with an absolute Location, before the file
  https_redirect  every request answered "301 Location: https://<Host>/<path>"

Output, one line each, flushed at once:
  listening <ip>:<port>
  request <n> <request line> range=<Range value or -> host=<Host value or ->
"""
import argparse
import email.utils
import gzip
import os
import socket
import struct
import sys
import threading
import time

FAULTS = ["none", "ignores_range", "cut_body", "cut_two_thirds", "reset_body", "reset_half", "fail_then_serve",
          "silent_then_serve", "corrupt_piece", "chunked", "chunked_gzip", "no_length", "long_length",
          "trickle_headers", "huge_headers", "bare_cr", "garbage_status", "empty_reply", "dot_redirect",
          "host_redirect", "redirect_chain", "https_redirect"]
lock = threading.Lock()
MAX_REQUEST = 16384


def say(text):
    with lock:
        print(text, flush=True)


def read_request(sock):
    data = b""
    while b"\r\n\r\n" not in data and b"\n\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > MAX_REQUEST:
            return None
    head = data.split(b"\r\n\r\n")[0].split(b"\n\n")[0].decode("latin-1")
    lines = head.replace("\r", "").split("\n")
    fields = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            fields[name.strip().lower()] = value.strip()
    return lines[0], fields


def parse_range(value, size):
    """The start of "bytes=N-" (the only form the downloaders here send), None without one."""
    if not value or not value.startswith("bytes="):
        return None
    start = value[6:].split("-")[0]
    return int(start) if start.isdigit() and int(start) < size else None


def chunked(body, size=4096):
    out = b""
    for at in range(0, len(body), size):
        part = body[at:at + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


class Server:
    def __init__(self, args):
        with open(args.file, "rb") as f:
            self.content = f.read()
        if args.fault == "corrupt_piece":
            at = args.corrupt_at
            self.content = self.content[:at] + bytes([self.content[at] ^ 0xFF]) + self.content[at + 1:]
        self.fault = args.fault
        self.times = args.times
        self.status = args.status
        self.retry_after = args.retry_after
        self.retry_date = args.retry_date
        self.cut = args.cut
        self.hops = args.hops
        self.path = args.path
        self.name = args.path.rsplit("/", 1)[-1]

    def status_and_body(self, target, fields):
        """The status line, the header lines and the body for a request of the file."""
        size = len(self.content)
        start = parse_range(fields.get("range"), size)
        if self.fault == "ignores_range":
            start = None
        if start is None:
            return "200 OK", [], self.content
        return ("206 Partial Content", ["Content-Range: bytes %d-%d/%d" % (start, size - 1, size)],
                self.content[start:])

    def redirect(self, sock, status, location):
        sock.sendall(("HTTP/1.1 %s\r\nLocation: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                      % (status, location)).encode("latin-1"))

    def answer(self, n, sock, target, fields):
        fault = self.fault
        if fault in ("fail_then_serve", "silent_then_serve") and n <= self.times:
            if fault == "silent_then_serve":
                while sock.recv(4096):
                    pass
                return
            lines = ["Content-Length: 0", "Connection: close"]
            if self.retry_after is not None:
                lines.append("Retry-After: %d" % self.retry_after)
            if self.retry_date is not None:
                lines.append("Retry-After: " + email.utils.formatdate(time.time() + self.retry_date, usegmt=True))
            sock.sendall(("HTTP/1.1 %s\r\n%s\r\n\r\n" % (self.status, "\r\n".join(lines))).encode("latin-1"))
            return
        real = "/real/" + self.name
        last_hop = "/hop/%d" % self.hops
        if fault in ("dot_redirect", "host_redirect") and target != real:
            if fault == "dot_redirect":
                location = "../real/./" + self.name
            else:
                location = "http://" + fields.get("host", "") + real
            self.redirect(sock, "302 Found", location)
            return
        if fault == "redirect_chain" and target != last_hop:
            hop = int(target[5:]) + 1 if target.startswith("/hop/") and target[5:].isdigit() else 1
            self.redirect(sock, "302 Found", "http://%s/hop/%d" % (fields.get("host", ""), hop))
            return
        if fault == "https_redirect":
            self.redirect(sock, "301 Moved Permanently", "https://%s%s" % (fields.get("host", ""), target))
            return
        if fault not in ("chunked", "chunked_gzip") and target not in (self.path, real, last_hop):
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        status, lines, body = self.status_and_body(target, fields)
        lines = lines + ["Connection: close"]
        if fault in ("chunked", "chunked_gzip"):
            if fault == "chunked_gzip":
                body = gzip.compress(body, compresslevel=1)
                lines.append("Content-Encoding: gzip")
            lines.append("Transfer-Encoding: chunked")
            payload = chunked(body)
        else:
            if fault != "no_length":
                lines.append("Content-Length: %d" % (len(body) + (1000 if fault == "long_length" else 0)))
            payload = body
        if fault == "huge_headers":
            lines += ["X-Filler-%d: %s" % (i, "f" * 100) for i in range(800)]
        first = "XYZZY 200 OK" if fault == "garbage_status" else "HTTP/1.1 " + status
        end = "\r" if fault == "bare_cr" else "\r\n"
        head = (end.join([first] + lines) + end + end).encode("latin-1")
        if fault == "trickle_headers":
            for i in range(len(head)):
                sock.sendall(head[i:i + 1])
                time.sleep(1)
        else:
            sock.sendall(head)
        if fault in ("cut_body", "reset_body"):
            sock.sendall(payload[:self.cut])
            if fault == "reset_body":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        # Each cut answer brings at least a byte, so that a client that keeps what came gets to the end.
        if fault == "cut_two_thirds":
            sock.sendall(payload[:(len(payload) * 2 + 2) // 3])
            return
        if fault == "reset_half":
            sock.sendall(payload[:(len(payload) + 1) // 2])
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        sock.sendall(payload)
        if fault == "long_length":
            # The client sees the body's end only by its own count: wait for it to close.
            while sock.recv(4096):
                pass

    def serve(self, n, sock):
        try:
            request = read_request(sock)
            if request is None:
                return
            line, fields = request
            say("request %d %s range=%s host=%s" % (n, line, fields.get("range", "-"), fields.get("host", "-")))
            if self.fault == "empty_reply":
                return
            parts = line.split(" ")
            self.answer(n, sock, parts[1] if len(parts) > 1 else "", fields)
        except OSError:
            pass
        finally:
            sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--file", required=True, help="the file served")
    p.add_argument("--path", required=True, help="the URL path it is served at")
    p.add_argument("--fault", choices=FAULTS, required=True)
    p.add_argument("--cut", type=int, default=393216, help="body bytes sent by cut_body and reset_body")
    p.add_argument("--hops", type=int, default=10, help="redirects of redirect_chain before the file")
    p.add_argument("--times", type=int, default=2, help="requests fail_then_serve and silent_then_serve fail")
    p.add_argument("--status", default="503 Service Unavailable", help="the status of fail_then_serve")
    p.add_argument("--retry-after", type=int, default=None, help="delta-seconds of fail_then_serve's Retry-After")
    p.add_argument("--retry-date", type=float, default=None,
                   help="fail_then_serve's Retry-After as an HTTP-date this many seconds ahead")
    p.add_argument("--corrupt-at", type=int, default=300000, help="the byte corrupt_piece changes")
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--timeout", type=float, default=300)
    args = p.parse_args()
    server = Server(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.listen, args.port))
    listener.listen(64)
    listener.settimeout(0.5)
    say("listening %s:%d" % listener.getsockname())
    deadline = time.monotonic() + args.timeout
    n = 0
    while time.monotonic() < deadline:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        n += 1
        sock.settimeout(max(1.0, deadline - time.monotonic()))
        threading.Thread(target=server.serve, args=(n, sock), daemon=True).start()
    say("timeout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
