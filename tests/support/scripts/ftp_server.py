# SPDX-License-Identifier: MIT
"""A read-only pyftpdlib server on loopback for tests.

  ftp_server.py --root DIR [--ip 127.0.0.1] [--user NAME --password SECRET] [--timeout S]
                [--busy N] [--busy-logins N] [--refuse N] [--cut-two-thirds]

Anonymous login without --user; otherwise only NAME with SECRET. The control port is taken from
the kernel; passive ports too. One misbehaviour at a time, if asked for:
  --busy N           the first N RETR answered "450" (the file is busy), the session left open
  --busy-logins N    the first N USER answered "421" (too many users), the session closed
  --refuse N         the first N RETR answered "550" (not available)
  --cut-two-thirds   each RETR sends two thirds of what it would (rounded up, so at least a byte
                     while any is left) from its REST offset, then closes the data connection and
                     answers "226" as if the transfer were whole
Output, one line each:
  listening <ip>:<port>
  command <VERB> <reply code> <argument>   for every USER, REST and RETR, as it is answered
  then pyftpdlib's log, with the commands USER TYPE SIZE PASV REST RETR and their reply codes
"""
import argparse
import logging
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--ip", default="127.0.0.1")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--timeout", type=float, default=280)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--busy-logins", type=int, default=0)
    parser.add_argument("--refuse", type=int, default=0)
    parser.add_argument("--cut-two-thirds", action="store_true")
    args = parser.parse_args()
    # Faults still to hand out; the server runs one thread, so no lock.
    left = {"busy": args.busy, "busy_logins": args.busy_logins, "refuse": args.refuse}

    authorizer = DummyAuthorizer()
    if args.user:
        authorizer.add_user(args.user, args.password, args.root, perm="elr")
    else:
        authorizer.add_anonymous(args.root, perm="elr")

    class Handler(FTPHandler):
        log_cmds_list = FTPHandler.log_cmds_list + ["USER", "TYPE", "SIZE", "PASV", "REST", "RETR"]

        def process_command(self, cmd, *a, **kw):
            FTPHandler.process_command(self, cmd, *a, **kw)
            if cmd in ("USER", "REST", "RETR"):
                print("command %s %s %s" % (cmd, self._last_response[:3] or "-", a[0] if a else ""), flush=True)

        def ftp_USER(self, line):
            if left["busy_logins"] > 0:
                left["busy_logins"] -= 1
                self.respond("421 Too many users, try again later.")
                self.close_when_done()
                return
            FTPHandler.ftp_USER(self, line)

        def ftp_RETR(self, file):
            if left["busy"] > 0:
                left["busy"] -= 1
                self.respond("450 File busy, try again later.")
                return None
            if left["refuse"] > 0:
                left["refuse"] -= 1
                self.respond("550 Not available.")
                return None
            if not args.cut_two_thirds:
                return FTPHandler.ftp_RETR(self, file)
            rest = self._restart_position
            self._restart_position = 0
            with open(file, "rb") as f:
                f.seek(rest)
                rest_of_file = f.read()
            sent = (2 * len(rest_of_file) + 2) // 3
            self.push_dtp_data(rest_of_file[:sent], isproducer=False, cmd="RETR")
            return file

    Handler.authorizer = authorizer
    Handler.masquerade_address = args.ip
    Handler.permit_foreign_addresses = False

    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(message)s")
    server = FTPServer((args.ip, 0), Handler)
    ip, port = server.socket.getsockname()[:2]
    print("listening %s:%d" % (ip, port), flush=True)
    timer = threading.Timer(args.timeout, server.close_all)
    timer.daemon = True
    timer.start()
    try:
        server.serve_forever(timeout=0.5, blocking=True, handle_exit=True)
    except Exception as error:  # closing from the timer thread ends the loop
        print("stopped %s" % error, file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
