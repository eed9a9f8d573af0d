#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The demo origin's BitTorrent seed: one python3-libtorrent session on one loopback address.

    seed.py --config SEED_JSON --listen IP:PORT --tracker URL [--timeout S]

The config lists {"index", "torrent", "save", "name", "keep_pieces", "pieces"}: the torrent, the
folder that holds its file under `name`, and how many of its first pieces the data holds. Pieces
past `keep_pieces` get priority 0, so a partial part stays partial: it is never downloaded.

Nothing leaves the machine and standard peers can talk to it: TCP only (no uTP), no DHT, LSD, peer
exchange, UPnP or NAT-PMP; it listens and dials from the given address only, and announces to the
given tracker only. Encryption: incoming connections may use it, outgoing ones are plain.

Output, one line each, flushed at once:
  listening <ip>:<port>
  have <index> <pieces held>/<pieces>     (once each torrent's check is done)
  ready                                   (every torrent checked and as expected)
  error <text>                            (then exit status 1)
"""
import argparse
import json
import signal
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--config", required=True)
    p.add_argument("--listen", required=True, help="ip:port")
    p.add_argument("--tracker", required=True)
    p.add_argument("--timeout", type=float, default=3630)
    args = p.parse_args()
    with open(args.config) as f:
        items = json.load(f)["items"]
    ip = args.listen.rpartition(":")[0]

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    settings = {
        "listen_interfaces": args.listen,
        "outgoing_interfaces": ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_tcp": True,
        "enable_outgoing_tcp": True,
        # Every downloader of the demo shares 127/8 with the others.
        "allow_multiple_connections_per_ip": True,
        "in_enc_policy": 1,  # pe_enabled: encrypted or plain
        "out_enc_policy": 2,  # pe_disabled: plain
        "allowed_enc_level": 3,  # pe_both
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
        "user_agent": "demo-origin-seed",
        "anonymous_mode": False,
        # Never queue a torrent away: all of them seed all the time.
        "active_downloads": -1,
        "active_seeds": -1,
        "active_limit": -1,
        "seed_choking_algorithm": 1,  # fastest upload
    }
    # No default plugins: peer exchange (ut_pex) would hand out peers nobody chose.
    ses = lt.session(settings, 0)
    ses.apply_settings(settings)

    handles = []
    for item in items:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(item["torrent"])
        params.save_path = item["save"]
        # The file is under the part's name, whatever the torrent calls it.
        params.renamed_files = {0: item["name"]}
        params.flags &= ~lt.torrent_flags.auto_managed
        params.flags &= ~lt.torrent_flags.paused
        params.piece_priorities = [4 if n < item["keep_pieces"] else 0 for n in range(item["pieces"])]
        handle = ses.add_torrent(params)
        handle.replace_trackers([lt.announce_entry(args.tracker)])
        # Web seeds are the HTTP origin's business, not this seed's.
        for url in handle.url_seeds():
            handle.remove_url_seed(url)
        handles.append((item, handle))

    deadline = time.monotonic() + args.timeout
    port = 0
    while port == 0 and time.monotonic() < deadline and not stopping:
        for a in ses.pop_alerts():
            if isinstance(a, lt.listen_failed_alert):
                say("error cannot listen on %s: %s" % (args.listen, a.message()))
                return 1
        port = ses.listen_port()
        if port == 0:
            time.sleep(0.05)
    if port == 0:
        return 1 if not stopping else 0
    say("listening %s:%d" % (ip, port))

    checked = set()
    short_since = {}
    # Downloaders that camouflage their outgoing handshakes reach this seed only when it dials them:
    # announce often, so that it learns of them from the tracker within seconds.
    reannounce_every = 5.0
    next_reannounce = time.monotonic() + reannounce_every
    if not handles:
        say("ready")
    while time.monotonic() < deadline and not stopping:
        if time.monotonic() >= next_reannounce:
            next_reannounce = time.monotonic() + reannounce_every
            for item, handle in handles:
                if item["index"] in checked:
                    # The tracker's minimum interval is minutes: a forced announce must pass it.
                    handle.force_reannounce(0, -1, lt.reannounce_flags_t.ignore_min_interval)
        for a in ses.pop_alerts():
            if isinstance(a, (lt.torrent_error_alert, lt.file_error_alert, lt.listen_failed_alert)):
                say("error %s" % a.message())
                return 1
        for item, handle in handles:
            if item["index"] in checked:
                continue
            s = handle.status()
            if s.state in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data):
                continue
            if not s.has_metadata:
                continue
            held = sum(1 for n in range(item["pieces"]) if handle.have_piece(n))
            if held < item["keep_pieces"] and s.state == lt.torrent_status.downloading:
                # Checked and still short: give a late state change a moment before calling it wrong.
                since = short_since.setdefault(item["index"], time.monotonic())
                if time.monotonic() - since < 3:
                    continue
                say("error part %d holds %d of the %d pieces it should: its data differs from its torrent" % (
                    item["index"], held, item["keep_pieces"]))
                return 1
            if held < item["keep_pieces"]:
                continue
            checked.add(item["index"])
            say("have %d %d/%d" % (item["index"], held, item["pieces"]))
            # Announce now that the tracker can be told what it holds.
            handle.force_reannounce()
            if len(checked) == len(handles):
                say("ready")
        time.sleep(0.05)
    return 0


if __name__ == "__main__":
    sys.exit(main())
