# SPDX-License-Identifier: MIT
"""A libtorrent DHT node for interop tests, on one loopback address.

Nothing leaves the machine: the bootstrap list is empty, LSD, UPnP and NAT-PMP are off, and the
node learns only the nodes it is told of. The IP restrictions of its routing table and searches
are off, since every node of the test sits in 127/8.

Commands on standard input, one a line:
  add <ip> <port>                 put a node into the routing table
  announce <hex info-hash>        join the swarm of that info-hash (a torrent without metadata),
                                  which announces this node's listening port to the DHT
  get_peers <hex info-hash>       look the info-hash up
  nodes                           report the size of the routing table
  quit
Output, one line each, flushed at once:
  listening <ip>:<port>
  peers <hex info-hash> <ip>:<port> ...        (a finished get_peers lookup; maybe no peers)
  nodes <n>
  error <text>                                 (then exit status 1)
With --wire every decoded KRPC packet is written to standard error.
"""
import argparse
import select
import shutil
import sys
import tempfile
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
    parser = argparse.ArgumentParser()
    parser.add_argument("--ip", default="127.0.0.2")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds before giving up")
    parser.add_argument("--wire", action="store_true")
    args = parser.parse_args()

    ses = lt.session({
        "listen_interfaces": args.ip + ":0",
        "enable_dht": True,
        "dht_bootstrap_nodes": "",
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "alert_mask": lt.alert.category_t.all_categories,
    })
    port = 0
    deadline = time.monotonic() + 10
    while port == 0 and time.monotonic() < deadline:
        port = ses.listen_port()
        time.sleep(0.05)
    if port == 0:
        say("error no listening port")
        return 1
    say("listening %s:%d" % (args.ip, port))

    save_path = tempfile.mkdtemp(prefix="lt_dht_node-")
    try:
        return serve(ses, args, save_path)
    finally:
        shutil.rmtree(save_path, ignore_errors=True)


def serve(ses, args, save_path):
    end = time.monotonic() + args.limit
    while time.monotonic() < end:
        ready, _, _ = select.select([sys.stdin], [], [], 0.05)
        if ready:
            line = sys.stdin.readline()
            if not line:
                return 0
            words = line.split()
            if not words:
                continue
            if words[0] == "quit":
                return 0
            if words[0] == "add":
                ses.add_dht_node((words[1], int(words[2])))
            elif words[0] == "announce":
                # The bindings cannot pass dht_announce its flags: a torrent announces instead.
                atp = lt.add_torrent_params()
                atp.info_hashes = lt.info_hash_t(lt.sha1_hash(bytes.fromhex(words[1])))
                atp.save_path = save_path
                ses.add_torrent(atp)
            elif words[0] == "get_peers":
                ses.dht_get_peers(lt.sha1_hash(bytes.fromhex(words[1])))
            elif words[0] == "nodes":
                ses.post_dht_stats()
            else:
                say("error unknown command " + words[0])
        for a in ses.pop_alerts():
            if isinstance(a, lt.dht_get_peers_reply_alert):
                peers = " ".join("%s:%d" % (ip, p) for ip, p in a.peers())
                say(("peers %s %s" % (str(a.info_hash), peers)).rstrip())
            elif isinstance(a, lt.dht_stats_alert):
                say("nodes %d" % sum(b["num_nodes"] for b in a.routing_table))
            elif args.wire and isinstance(a, lt.dht_pkt_alert):
                print(a.message()[:300], file=sys.stderr, flush=True)
    say("error time limit")
    return 1


if __name__ == "__main__":
    sys.exit(main())
