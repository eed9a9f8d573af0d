# SPDX-License-Identifier: MIT
"""The benches' measuring of a client (loopback_bench.run_child through the leg_launcher named by
$LEG_LAUNCHER): the figures are the client's own, from a runner far larger than the client."""
import os
import resource
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import loopback_bench  # noqa: E402

MIB = 1 << 20
RUNNER_HOLDS_MIB = 200
DD_64_MIB = "dd if=/dev/zero of=/dev/null bs=64M count=1 status=none"


class RunChildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Written, not only allocated, so that it is resident: the runner's high-water mark is then
        # what a client started straight from it would have been charged.
        cls.held = b"\x01" * (RUNNER_HOLDS_MIB * MIB)
        assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 >= RUNNER_HOLDS_MIB * MIB

    def run_child(self, argv, timeout=60, **more):
        return loopback_bench.run_child("leg", os.environ["LEG_LAUNCHER"], argv, timeout, **more)

    def test_peak_rss_is_the_clients_own(self):
        for what, argv, least_mib, most_mib in [
            ("a client that exits at once", ["/bin/true"], 0, 10),
            ("a client that touches 64 MiB", DD_64_MIB.split(), 64, 68),
            ("64 MiB touched by a child the client waits for", ["/bin/sh", "-c", DD_64_MIB + "; true"], 64, 68),
        ]:
            with self.subTest(what):
                r = self.run_child(argv)
                self.assertTrue(r["ok"], r["output"])
                self.assertGreaterEqual(r["rss"], least_mib * MIB)
                self.assertLess(r["rss"], most_mib * MIB)

    def test_the_leg_ends_as_the_client_does(self):
        for what, argv, more, ok, code, output in [
            ("its exit status", ["/bin/sh", "-c", "exit 3"], {}, False, 3, ""),
            ("a program that is not there", ["/nonexistent/client"], {}, False, 127, "cannot run"),
            ("stopped by SIGINT at its mark", ["/bin/sh", "-c", "echo ready; exec sleep 60"],
             {"mark_text": "ready", "stop_on_mark": True}, True, -signal.SIGINT, "ready"),
            ("killed at the time limit", ["/bin/sleep", "60"], {"timeout": 1}, False, -signal.SIGKILL,
             "[killed at the leg's time limit]"),
        ]:
            with self.subTest(what):
                r = self.run_child(argv, **more)
                self.assertEqual((r["ok"], r["code"]), (ok, code), r["output"])
                self.assertIn(output, r["output"])
                self.assertLess(r["wall"], 15)


if __name__ == "__main__":
    unittest.main()
