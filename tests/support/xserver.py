"""The one way riv's tests and scripts start a private X server: Xvfb on a display number it
picks itself (-displayfd), reachable only through its socket, and never reset when its last
client leaves (the programs of a test connect one after another, and a resetting server
refuses connections for a moment).

From Python:
    server = XServer()              # raises RuntimeError when Xvfb does not start
    subprocess.run(..., env=server.env())
    server.stop()

From a shell (scripts/common.sh): `python3 tests/support/xserver.py` starts one that outlives
it and prints "<pid> :<display>"; the caller stops it with kill. Without Xvfb on PATH it says
so in one line and ends with status 1.
"""

import os
import shutil
import subprocess
import sys


class XServer:
    def __init__(self, width=1280, height=1024, detach=False):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=detach)
        finally:
            os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.process.kill()
            self.process.wait()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        return env

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    if not shutil.which("Xvfb"):
        sys.exit("Xvfb is missing: install the Debian package xvfb")
    try:
        server = XServer(detach=True)
    except RuntimeError as error:
        sys.exit(f"could not start Xvfb: {error}")
    print(server.process.pid, server.display)


if __name__ == "__main__":
    main()
