# SPDX-License-Identifier: MIT
"""A read-only pyftpdlib server on loopback for tests.

  ftp_server.py --root DIR [--ip 127.0.0.1] [--user NAME --password SECRET] [--timeout S]

Anonymous login without --user; otherwise only NAME with SECRET. The control port is taken from
the kernel; passive ports too. Output, one line each:
  listening <ip>:<port>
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
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    if args.user:
        authorizer.add_user(args.user, args.password, args.root, perm="elr")
    else:
        authorizer.add_anonymous(args.root, perm="elr")

    class Handler(FTPHandler):
        log_cmds_list = FTPHandler.log_cmds_list + ["USER", "TYPE", "SIZE", "PASV", "REST", "RETR"]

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
