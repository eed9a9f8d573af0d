# SPDX-License-Identifier: MIT
"""Loopback doubles for the proxy tests: an echo target, a SOCKS4/SOCKS4a proxy, and a scripted
proxy that answers with whatever bytes a test wants (refusals, wrong versions, drips, silence).

  proxy_double.py echo [--greeting HEX]
  proxy_double.py socks4a [--name NAME=IP ...]
  proxy_double.py script --step N:HEX [--step ...] [--drip-ms MS] [--then echo|hold|close]

Common options: --listen IP (127.0.0.1), --timeout S (60: the program ends then, whatever runs).

echo     sends the greeting (if any) on accept, then echoes every byte back.
socks4a  takes a SOCKS4 request (IPv4 form, or 0.0.0.x with a host name after the user id),
         connects to the target when it is on 127.0.0.0/8 (names: "localhost" and --name entries;
         nothing else is looked up) and relays; otherwise answers 91 and closes.
script   for each step reads N more bytes ("H": up to and including a blank line) and answers
         HEX (a "*COUNT" suffix repeats it), byte by byte every MS milliseconds with --drip-ms;
         then echoes, holds the connection open reading until the client goes, or closes.

Output, one line each:
  listening <port>
  request <hex of what the client sent before the proxy answered>   (socks4a, script)
  closed
"""
import argparse
import socket
import sys
import threading
import time

lock = threading.Lock()


def say(text):
    with lock:
        print(text, flush=True)


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join(5)


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_until(conn, marker, limit=65536):
    data = b""
    while marker not in data:
        chunk = conn.recv(1)
        if not chunk or len(data) > limit:
            raise EOFError
        data += chunk
    return data


def read_cstring(conn, limit=1024):
    return read_until(conn, b"\0", limit)[:-1]


def serve_echo(conn, args):
    if args.greeting:
        conn.sendall(bytes.fromhex(args.greeting))
    echo(conn)


def serve_socks4a(conn, args):
    names = {"localhost": "127.0.0.1"}
    for entry in args.name:
        name, _, ip = entry.partition("=")
        names[name] = ip
    head = read_exact(conn, 8)
    user = read_cstring(conn)
    request = head + user + b"\0"
    version, command = head[0], head[1]
    port = int.from_bytes(head[2:4], "big")
    ip = socket.inet_ntoa(head[4:8])
    if head[4:7] == b"\0\0\0" and head[7] != 0:
        host = read_cstring(conn)
        request += host + b"\0"
        ip = names.get(host.decode("latin-1"), "")
    say("request %s" % request.hex())
    if version != 4 or command != 1 or not ip.startswith("127."):
        conn.sendall(bytes([0, 91]) + b"\0" * 6)
        return
    try:
        target = socket.create_connection((ip, port), timeout=5)
    except OSError:
        conn.sendall(bytes([0, 91]) + b"\0" * 6)
        return
    target.settimeout(None)
    conn.sendall(bytes([0, 90]) + head[2:4] + socket.inet_aton(ip))
    relay(conn, target)
    target.close()


def parse_reply(text):
    hex_part, _, count = text.partition("*")
    return bytes.fromhex(hex_part) * (int(count) if count else 1)


def serve_script(conn, args):
    received = b""
    for step in args.step:
        want, _, reply = step.partition(":")
        if want == "H":
            got = read_until(conn, b"\r\n\r\n")
        else:
            got = read_exact(conn, int(want))
        received += got
        say("request %s" % got.hex())
        data = parse_reply(reply)
        if args.drip_ms > 0:
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
                time.sleep(args.drip_ms / 1000.0)
        elif data:
            conn.sendall(data)
    if args.then == "echo":
        echo(conn)
    elif args.then == "hold":
        while conn.recv(65536):
            pass


def handle(conn, args):
    try:
        if args.mode == "echo":
            serve_echo(conn, args)
        elif args.mode == "socks4a":
            serve_socks4a(conn, args)
        else:
            serve_script(conn, args)
    except (OSError, EOFError):
        pass
    finally:
        conn.close()
        say("closed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["echo", "socks4a", "script"])
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--greeting", default="")
    parser.add_argument("--name", action="append", default=[])
    parser.add_argument("--step", action="append", default=[])
    parser.add_argument("--drip-ms", type=int, default=0)
    parser.add_argument("--then", choices=["echo", "hold", "close"], default="close")
    args = parser.parse_args()
    if not args.listen.startswith("127."):
        sys.exit("only loopback addresses")

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind((args.listen, 0))
    server.listen(16)
    say("listening %d" % server.getsockname()[1])
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        server.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            conn, _ = server.accept()
        except socket.timeout:
            break
        conn.settimeout(args.timeout)
        threading.Thread(target=handle, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    main()
