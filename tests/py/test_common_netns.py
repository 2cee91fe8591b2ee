"""The suite's network namespace: private, loopback up, broadcasts stay inside."""
import socket
import unittest

from travix_harness.process import in_private_netns



class NamespaceTest(unittest.TestCase):
    def test_runs_in_private_namespace(self):
        self.assertTrue(in_private_netns())

    def test_broadcast_reaches_a_listener_in_the_namespace(self):
        if not in_private_netns():
            self.skipTest("broadcasts only inside a private network namespace")
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.bind(("0.0.0.0", 0))
        rx.settimeout(10)
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        tx.sendto(b"hello", ("255.255.255.255", rx.getsockname()[1]))
        self.assertEqual(rx.recv(100), b"hello")
        rx.close()
        tx.close()


if __name__ == "__main__":
    unittest.main()
