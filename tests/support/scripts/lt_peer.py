# SPDX-License-Identifier: MIT
"""A libtorrent peer for interop tests: seeds or leeches one v1 torrent on one loopback address.

Nothing leaves the machine: DHT, LSD, UPnP, NAT-PMP and uTP are off; it listens on the given
address only, dials only the peers given with --peer and announces only to the
loopback tracker given with --tracker. Encryption is switched off both ways so
that a peer without it can talk to this one.

Output, one line each, flushed at once:
  listening <ip>:<port>
  status state=<name> progress=<0..10000> downloaded=<payload bytes> uploaded=<payload bytes>
         peers=<n> down_rate=<B/s> up_rate=<B/s>          (every --interval seconds, one line)
  seeding                                                 (once the data is complete)
  finished                                                (a leecher completed its download)
  disconnected <ip>:<port> <reason>                       (a connection to a peer ended)
  error <text>                                            (then exit status 1)
  timeout                                                 (then exit status 2)
"""
import argparse
import sys
import time

try:
    import libtorrent as lt
except ImportError:
    print("error the Python module libtorrent is missing: install the Debian package python3-libtorrent",
          flush=True)
    sys.exit(1)


def say(text):
    print(text, flush=True)


def peer_address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["seed", "leech"], required=True)
    p.add_argument("--torrent", required=True)
    p.add_argument("--save", required=True)
    p.add_argument("--listen", required=True, help="the address to listen on and dial from")
    p.add_argument("--port", type=int, default=0, help="0: a free port chosen by the kernel")
    p.add_argument("--peer", action="append", default=[], help="ip:port to dial, repeatable")
    p.add_argument("--timeout", type=float, default=300)
    p.add_argument("--interval", type=float, default=1.0)
    p.add_argument("--upload-limit", type=int, default=0, help="bytes per second, 0: none")
    p.add_argument("--download-limit", type=int, default=0, help="bytes per second, 0: none")
    p.add_argument("--exit-when-finished", action="store_true")
    p.add_argument("--tracker", default="", help="announce to this tracker (on loopback) instead of to none")
    args = p.parse_args()

    settings = {
        "listen_interfaces": "%s:%d" % (args.listen, args.port),
        "outgoing_interfaces": args.listen,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_tcp": True,
        "enable_outgoing_tcp": True,
        # Every test peer shares 127/8 with the engine.
        "allow_multiple_connections_per_ip": True,
        "out_enc_policy": 2,  # pe_disabled
        "in_enc_policy": 2,
        "allowed_enc_level": 1,  # plaintext
        "prefer_rc4": False,
        "upload_rate_limit": args.upload_limit,
        "download_rate_limit": args.download_limit,
        # Loopback peers count as local: make the rate limits bind them too.
        "ignore_limits_on_local_network": False,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification
        | lt.alert.category_t.peer_notification | lt.alert.category_t.connect_notification,
        "user_agent": "interop-test",
        "anonymous_mode": False,
    }
    # No default plugins: peer exchange (ut_pex) would hand out peers that no test gave.
    ses = lt.session(settings, 0)
    ses.apply_settings(settings)

    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(args.torrent)
    params.save_path = args.save
    # No automatic management: a leecher given no peer must not be paused or queued.
    params.flags &= ~lt.torrent_flags.auto_managed
    params.flags &= ~lt.torrent_flags.paused
    handle = ses.add_torrent(params)
    # Peers come from the command line only, or from the one loopback tracker a test gave.
    if args.tracker:
        entry = lt.announce_entry(args.tracker)
        handle.replace_trackers([entry])
        handle.force_reannounce()
    else:
        handle.replace_trackers([])

    deadline = time.monotonic() + args.timeout
    port = 0
    while port == 0 and time.monotonic() < deadline:
        for a in ses.pop_alerts():
            if isinstance(a, lt.listen_failed_alert):
                say("error cannot listen on %s: %s" % (args.listen, a.message()))
                return 1
        port = ses.listen_port()
        if port == 0:
            time.sleep(0.05)
    if port == 0:
        say("error no listen port")
        return 1
    say("listening %s:%d" % (args.listen, port))

    dialled = False
    seeding_said = False
    finished_said = False
    next_status = 0.0
    next_dial = 0.0
    while time.monotonic() < deadline:
        for a in ses.pop_alerts():
            if isinstance(a, lt.torrent_error_alert) or isinstance(a, lt.file_error_alert):
                say("error %s" % a.message())
                return 1
            if isinstance(a, lt.peer_disconnected_alert):
                say("disconnected %s:%d %s" % (a.endpoint[0], a.endpoint[1], a.error.message()))
            if isinstance(a, lt.torrent_finished_alert) and args.mode == "leech" and not finished_said:
                finished_said = True
                say("finished")
        s = handle.status()
        checking = s.state in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data)
        if not dialled and not checking:
            for text in args.peer:
                handle.connect_peer(peer_address(text))
            dialled = True
        now = time.monotonic()
        if now >= next_status:
            next_status = now + args.interval
            say("status state=%s progress=%d downloaded=%d uploaded=%d peers=%d down_rate=%d up_rate=%d" % (
                str(s.state), int(s.progress_ppm / 100), s.total_payload_download, s.total_payload_upload,
                s.num_peers, s.download_payload_rate, s.upload_payload_rate))
        if s.is_seeding and not seeding_said:
            seeding_said = True
            if args.mode == "leech" and not finished_said:
                finished_said = True
                say("finished")
            say("seeding")
        if args.mode == "seed" and not checking and s.progress_ppm < 1000000 and s.state == lt.torrent_status.downloading:
            say("error the seed's data is incomplete")
            return 1
        if finished_said and args.exit_when_finished:
            return 0
        # Peers we were told about may have closed on us: keep dialling them while nothing runs.
        if dialled and args.peer and s.num_peers == 0 and not s.is_seeding and now >= next_dial:
            next_dial = now + 3
            for text in args.peer:
                handle.connect_peer(peer_address(text))
        time.sleep(0.1)
    say("timeout")
    return 2


if __name__ == "__main__":
    sys.exit(main())
