"""Client of travix-cellsim's control socket (its --control PATH): one command
line in, one answer line out ("ok ..." or "error ..."). Used by the demo, the
tests and the benchmarks."""
import socket
import time


class CellControl:
    def __init__(self, path, timeout=20.0, reply_timeout=None):
        """Connects to `path`, trying again until travix-cellsim listens there;
        ConnectionError when it does not within `timeout` seconds. An answer
        not read within `reply_timeout` seconds raises socket.timeout (None:
        waits for it)."""
        deadline = time.monotonic() + timeout
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                break
            except OSError:
                sock.close()
                if time.monotonic() >= deadline:
                    raise ConnectionError("travix-cellsim does not answer on " + path)
                time.sleep(0.05)
        sock.settimeout(reply_timeout)
        self.sock = sock
        self.replies = sock.makefile("r")

    def __call__(self, line):
        """The answer to one command, without its line feed."""
        self.sock.sendall((line + "\n").encode())
        return self.replies.readline().rstrip("\n")

    def close(self):
        self.replies.close()
        self.sock.close()
