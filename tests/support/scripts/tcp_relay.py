# SPDX-License-Identifier: MIT
"""A TCP relay that records how each side opens a connection: for tests that must see what went
on the wire between two programs (the HTTP camouflage in front of a handshake).

  tcp_relay.py --listen IP --target IP:PORT [--from IP] [--timeout S]

Output, one line each:
  listening <ip>:<port>
  opened <n>
  first <n> dialler <hex of the first 32 bytes the dialler sent>
  first <n> listener <hex of the first 32 bytes the target answered>
  closed <n> dialler=<bytes> listener=<bytes>
  timeout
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


def pump(n, side, src, dst, counts):
    first = b""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if len(first) < 32:
                before = len(first)
                first += data[:32 - before]
                if len(first) == 32 or before == 0:
                    say("first %d %s %s" % (n, side, first.hex()))
            counts[side] += len(data)
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--target", required=True)
    p.add_argument("--from", dest="source", help="the address to dial the target from")
    p.add_argument("--timeout", type=float, default=300)
    args = p.parse_args()
    host, _, port = args.target.rpartition(":")
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.listen, 0))
    server.listen(16)
    server.settimeout(0.5)
    say("listening %s:%d" % server.getsockname())
    deadline = time.monotonic() + args.timeout
    n = 0
    while time.monotonic() < deadline:
        try:
            client, _ = server.accept()
        except socket.timeout:
            continue
        n += 1
        say("opened %d" % n)
        target = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if args.source:
            target.bind((args.source, 0))
        try:
            target.connect((host, int(port)))
        except OSError as e:
            say("closed %d target_unreachable %s" % (n, e))
            client.close()
            continue
        counts = {"dialler": 0, "listener": 0}
        threads = [threading.Thread(target=pump, args=(n, "dialler", client, target, counts), daemon=True),
                   threading.Thread(target=pump, args=(n, "listener", target, client, counts), daemon=True)]
        for t in threads:
            t.start()

        def report(k=n, ts=threads, c=counts):
            for t in ts:
                t.join()
            say("closed %d dialler=%d listener=%d" % (k, c["dialler"], c["listener"]))
        threading.Thread(target=report, daemon=True).start()
    say("timeout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
