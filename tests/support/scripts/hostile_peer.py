# SPDX-License-Identifier: MIT
"""A scripted BitTorrent peer that seeds correctly except for one misbehaviour chosen by --fault.

It either listens (the peer under test dials it) or dials the peer under test (--dial ip:port).
Every connection it has gets the same misbehaviour. Plain BEP 3 wire, no extensions; an HTTP
preamble in front of a dialler's handshake is skipped.

Faults:
  none                  a correct seed
  have_past_end         a HAVE with the index one past the last piece
  bitfield_spare_bits   a bitfield with every spare bit after the last piece set
  bitfield_wrong_length a bitfield one byte longer than the piece count needs
  oversized_message     a message of 524289 bytes
  big_request           a REQUEST for 32768 bytes of a piece the other side has (it seeds every
                        other piece only, so that the other side announces the pieces it gets)
  request_past_end      a REQUEST that runs 8192 bytes past the end of a piece the other side has
                        (every other piece only, as above)
  bad_piece_data        every block it sends has its first byte flipped, so no piece passes SHA-1
  short_block           the first block it sends in the whole run is one byte shorter than asked;
                        every other block is whole
  garbage_before_handshake  64 bytes that are no handshake, then the handshake
  wrong_info_hash       a handshake carrying another info-hash

Output, one line each, flushed at once:
  listening <ip>:<port>
  connection <n> <ip>:<port>
  handshake <n> ok | handshake <n> refused <why>
  fault <n> <name>                 the misbehaviour went out
  served <n> <blocks>              blocks sent so far on that connection (every 32 blocks)
  answered <n> <index> <begin> <length>   a block came back for our bad request
  closed <n> by_peer after=<blocks served>   the other side closed the connection
  idle <n> after=<blocks served>   the connection was still open at --timeout
  connect failed <why> | dialling done     (with --dial)
  timeout
"""
import argparse
import hashlib
import os
import socket
import struct
import sys
import threading
import time

try:
    import libtorrent as lt
except ImportError:
    print("error the Python module libtorrent is missing: install the Debian package python3-libtorrent",
          flush=True)
    sys.exit(1)

FAULTS = ["none", "have_past_end", "bitfield_spare_bits", "bitfield_wrong_length", "oversized_message",
          "big_request", "request_past_end", "bad_piece_data", "short_block", "garbage_before_handshake",
          "wrong_info_hash"]
PROTOCOL = b"\x13BitTorrent protocol"
lock = threading.Lock()
short_block_sent = False  # short_block: once in the whole run, whatever the connection


def say(text):
    with lock:
        print(text, flush=True)


class Torrent:
    def __init__(self, path, data_dir):
        ti = lt.torrent_info(path)
        self.info_hash = bytes.fromhex(str(ti.info_hashes().v1))
        self.piece_length = ti.piece_length()
        self.num_pieces = ti.num_pieces()
        self.total = ti.total_size()
        fs = ti.files()
        self.files = [(fs.file_offset(i), fs.file_size(i), os.path.join(data_dir, fs.file_path(i)))
                      for i in range(fs.num_files())]

    def piece_size(self, index):
        if index == self.num_pieces - 1:
            return self.total - index * self.piece_length
        return self.piece_length

    def read(self, offset, length):
        out = bytearray()
        for start, size, path in self.files:
            if length == 0:
                break
            if offset >= start + size or size == 0:
                continue
            inner = offset - start
            take = min(length, size - inner)
            with open(path, "rb") as f:
                f.seek(inner)
                out += f.read(take)
            offset += take
            length -= take
        return bytes(out)


def message(msg_id, payload=b""):
    return struct.pack(">IB", len(payload) + 1, msg_id) + payload


def read_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    return bytes(buf)


class Connection:
    def __init__(self, number, sock, torrent, fault, dialled):
        self.n = number
        self.sock = sock
        self.t = torrent
        self.fault = fault
        self.dialled = dialled
        self.served = 0
        self.remote_has = set()
        self.remote_choking = True
        self.bad_request = None  # (index, begin, length) once sent

    def our_handshake(self):
        info_hash = self.t.info_hash
        if self.fault == "wrong_info_hash":
            info_hash = hashlib.sha1(b"another torrent" + info_hash).digest()
        peer_id = b"-HP0001-" + os.urandom(6).hex().encode()[:12]
        out = b""
        if self.fault == "garbage_before_handshake":
            out += b"\xff\x00" + bytes(range(1, 63))
            self.say_fault()
        if self.fault == "wrong_info_hash":
            self.say_fault()
        return out + PROTOCOL + b"\0" * 8 + info_hash + peer_id

    def say_fault(self):
        say("fault %d %s" % (self.n, self.fault))

    def read_remote_handshake(self):
        first = read_exact(self.sock, 1)
        if first != b"\x13":
            # A camouflage preamble: skip to its blank line.
            seen = first
            while not seen.endswith(b"\r\n\r\n"):
                seen += read_exact(self.sock, 1)
                if len(seen) > 4096:
                    raise ConnectionError("no handshake")
            first = read_exact(self.sock, 1)
        rest = read_exact(self.sock, 67)
        hs = first + rest
        if hs[:20] != PROTOCOL:
            say("handshake %d refused protocol" % self.n)
            return False
        if hs[28:48] != self.t.info_hash and self.fault != "wrong_info_hash":
            say("handshake %d refused info_hash" % self.n)
            return False
        say("handshake %d ok peer_id=%s" % (self.n, hs[48:68].hex()))
        return True

    def bitfield(self):
        count = self.t.num_pieces
        length = (count + 7) // 8
        bits = bytearray(b"\xff" * length)
        spare = length * 8 - count
        if spare:
            bits[-1] = (0xFF << spare) & 0xFF
        if self.fault in ("big_request", "request_past_end"):
            # Only every other piece: the other side then announces the pieces it gets (a side
            # may tell a seed nothing), and those are what the bad request asks for.
            bits = bytearray(length)
            for i in range(0, count, 2):
                bits[i // 8] |= 0x80 >> (i % 8)
        if self.fault == "bitfield_spare_bits":
            bits[-1] = 0xFF
            self.say_fault()
        if self.fault == "bitfield_wrong_length":
            bits += b"\xff"
            self.say_fault()
        return message(5, bytes(bits))

    def after_bitfield(self):
        out = b""
        if self.fault == "have_past_end":
            out += message(4, struct.pack(">I", self.t.num_pieces))
            self.say_fault()
        if self.fault == "oversized_message":
            out += struct.pack(">IB", 524289, 7) + struct.pack(">II", 0, 0) + b"\0" * (524289 - 9)
            self.say_fault()
        if self.fault in ("big_request", "request_past_end"):
            out += message(2)  # interested: we want to be unchoked
        return out + message(1)  # unchoke

    def maybe_send_bad_request(self):
        if self.fault not in ("big_request", "request_past_end") or self.bad_request or self.remote_choking:
            return
        if not self.remote_has:
            return
        index = min(self.remote_has)
        size = self.t.piece_size(index)
        if self.fault == "big_request":
            req = (index, 0, min(32768, size))
            if req[2] <= 16384:
                return
        else:
            req = (index, max(0, size - 8192), 16384)
        self.bad_request = req
        self.sock.sendall(message(6, struct.pack(">III", *req)))
        self.say_fault()

    @staticmethod
    def take_short_block():
        global short_block_sent
        with lock:
            first = not short_block_sent
            short_block_sent = True
        return first

    def serve(self, index, begin, length):
        if index >= self.t.num_pieces or length > 131072 or begin + length > self.t.piece_size(index):
            return
        data = bytearray(self.t.read(index * self.t.piece_length + begin, length))
        if self.fault == "bad_piece_data" and data:
            data[0] ^= 0xFF
            if self.served == 0:
                self.say_fault()
        if self.fault == "short_block" and data and self.take_short_block():
            del data[-1]
            self.say_fault()
        self.sock.sendall(message(7, struct.pack(">II", index, begin) + bytes(data)))
        self.served += 1
        if self.served % 32 == 0:
            say("served %d %d" % (self.n, self.served))

    def run(self):
        try:
            if self.dialled:
                self.sock.sendall(self.our_handshake())
                if not self.read_remote_handshake():
                    return
            else:
                if not self.read_remote_handshake():
                    return
                self.sock.sendall(self.our_handshake())
            self.sock.sendall(self.bitfield())
            self.sock.sendall(self.after_bitfield())
            while True:
                (length,) = struct.unpack(">I", read_exact(self.sock, 4))
                if length == 0:
                    continue
                if length > 1 << 20:
                    say("handshake %d refused message_length %d" % (self.n, length))
                    return
                body = read_exact(self.sock, length)
                msg_id, payload = body[0], body[1:]
                if msg_id == 0:
                    self.remote_choking = True
                elif msg_id == 1:
                    self.remote_choking = False
                elif msg_id == 4 and len(payload) == 4:
                    self.remote_has.add(struct.unpack(">I", payload)[0])
                elif msg_id == 5:
                    for i in range(min(self.t.num_pieces, len(payload) * 8)):
                        if payload[i // 8] & (0x80 >> (i % 8)):
                            self.remote_has.add(i)
                elif msg_id == 6 and len(payload) == 12:
                    self.serve(*struct.unpack(">III", payload))
                elif msg_id == 7 and len(payload) >= 8:
                    index, begin = struct.unpack(">II", payload[:8])
                    if self.bad_request and (index, begin) == self.bad_request[:2]:
                        say("answered %d %d %d %d" % (self.n, index, begin, len(payload) - 8))
                self.maybe_send_bad_request()
        except socket.timeout:
            say("idle %d after=%d" % (self.n, self.served))
        except (ConnectionError, OSError):
            say("closed %d by_peer after=%d" % (self.n, self.served))
        finally:
            self.sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--torrent", required=True)
    p.add_argument("--data", required=True, help="the folder that holds the torrent's complete files")
    p.add_argument("--fault", choices=FAULTS, required=True)
    p.add_argument("--listen", help="the address to listen on (or to dial from with --dial)")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--dial", help="ip:port to dial instead of listening")
    p.add_argument("--redial", type=int, default=3, help="connections to make with --dial")
    p.add_argument("--timeout", type=float, default=300)
    args = p.parse_args()
    torrent = Torrent(args.torrent, args.data)
    deadline = time.monotonic() + args.timeout
    threads = []
    number = 0

    def start(sock, dialled):
        nonlocal number
        number += 1
        peer = sock.getpeername()
        say("connection %d %s:%d" % (number, peer[0], peer[1]))
        th = threading.Thread(target=Connection(number, sock, torrent, args.fault, dialled).run, daemon=True)
        th.start()
        threads.append(th)

    if args.dial:
        host, _, port = args.dial.rpartition(":")
        for _ in range(args.redial):
            if time.monotonic() >= deadline:
                break
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if args.listen:
                sock.bind((args.listen, 0))
            sock.settimeout(max(1.0, deadline - time.monotonic()))
            try:
                sock.connect((host, int(port)))
            except OSError as e:
                say("connect failed %s" % e)
                sock.close()
                time.sleep(1)
                continue
            sock.settimeout(max(1.0, deadline - time.monotonic()))
            start(sock, True)
            threads[-1].join(max(0.0, deadline - time.monotonic()))
        say("dialling done")
    else:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((args.listen, args.port))
        server.listen(16)
        server.settimeout(0.5)
        say("listening %s:%d" % server.getsockname())
        while time.monotonic() < deadline:
            try:
                sock, _ = server.accept()
            except socket.timeout:
                continue
            sock.settimeout(max(1.0, deadline - time.monotonic()))
            start(sock, False)
    while time.monotonic() < deadline and any(t.is_alive() for t in threads):
        time.sleep(0.2)
    say("timeout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
