#!/usr/bin/python3
"""Two sync peers in two processes that meet only over the simulated Bluetooth LE radio: a virtual air
served on a Unix-domain socket in a private directory, each peer's radio a device of it (selected by
ZELTO_BLE_SIM_AIR, with its MTU from ZELTO_BLE_SIM_MTU), no TCP anywhere. Each inserts a document and
both end with both. The air runs as the README starts it, a background job whose standard input is
/dev/null, and ends at SIGTERM; fed by a pipe, it ends when the pipe closes. Every wait is bounded.

    ble_processes_test.py PATH_TO_zelto_sync_peer PATH_TO_zelto_ble_air
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

# How long the two may take to find each other and replicate: scanning, the connect walk, the TLS
# handshake and the sync over 20-byte packets with lost ones sent again, in a sanitizer build on a
# loaded 2-core machine. A passing run never waits for it.
ARRIVAL_S = 120

# MTU of both radios, and the share of GATT packets the air loses.
CASES = [(20, 5), (185, 2), (512, 0)]


class Process:
    """A child whose standard output is read line by line on a thread of its own."""

    def __init__(self, args, env=None, log=None, stdin=subprocess.PIPE):
        self.cond = threading.Condition()
        self.lines = []
        self.log = open(log, "ab") if log else subprocess.DEVNULL
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=self.log,
                                     text=True, bufsize=1, errors="replace", env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                if any(pred(l) for l in self.lines):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    return any(pred(l) for l in self.lines)
                self.cond.wait(min(left, 1.0))

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def close(self, timeout=60):
        try:
            if self.proc.stdin is not None:
                self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError(f"{self.proc.args[0]} did not end")

    def stop(self, timeout=30):
        """Ends the process with SIGTERM; its exit status."""
        self.proc.send_signal(signal.SIGTERM)
        return self.close(timeout)

    def tail(self):
        with self.cond:
            return "\n".join(self.lines[-20:])


def new_key(directory):
    path = os.path.join(directory, "app.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path],
                   check=True, capture_output=True)
    return path


def count_line(n):
    return lambda l: l == f"changed: {n} documents"


def run_case(peer, air_tool, mtu, loss):
    old = os.umask(0o077)
    try:
        # Private: only this user may reach the air's socket or read the key.
        root = tempfile.mkdtemp(prefix="ble-processes-")
    finally:
        os.umask(old)
    os.chmod(root, 0o700)
    socket_path = os.path.join(root, "air.sock")
    air = Process([air_tool, socket_path, "--loss-percent", str(loss), "--latency-ms", "2"], stdin=subprocess.DEVNULL)
    peers = []
    stopped = False
    try:
        if not air.wait_line(lambda l: l.startswith("air serving"), 30):
            raise AssertionError(f"the air did not start: {air.tail()}")
        key = new_key(root)
        env = dict(os.environ, ZELTO_BLE_SIM_AIR=socket_path, ZELTO_BLE_SIM_MTU=str(mtu))
        for name in ("a", "b"):
            p = Process([peer, os.path.join(root, name), name, "--ble", "--key-file", key, "--count-only", "--verbose"],
                        env=env, log=os.path.join(root, name + ".err"))
            peers.append(p)
            if not p.wait_line(lambda l: l.startswith("sync started"), 60):
                raise AssertionError(f"{name} did not start sync: {p.tail()}")
        if air.proc.poll() is not None:
            raise AssertionError(f"the air, its standard input /dev/null, ended by itself with {air.proc.returncode}")
        for p, text in zip(peers, ("from a", "from b")):
            p.send(text)
        for p in peers:
            if not p.wait_line(count_line(2), ARRIVAL_S):
                errors = open(os.path.join(root, f"{p.proc.args[2]}.err"), errors="replace").read()[-4000:]
                raise AssertionError(f"MTU {mtu}, {loss} % loss: {p.proc.args[2]} holds fewer than 2 documents:\n"
                                     f"{p.tail()}\n{errors}")
        for p in peers:
            rc = p.close()
            if rc != 0:
                raise AssertionError(f"{p.proc.args[2]} ended with {rc}")
        peers = []
        stopped = True
        if (rc := air.stop()) != 0 or os.path.exists(socket_path):
            raise AssertionError(f"the air ended with {rc} at SIGTERM, its socket {'left' if os.path.exists(socket_path) else 'gone'}")
    finally:
        for p in peers:
            try:
                p.close(30)
            except AssertionError:
                pass
        if not stopped:
            try:
                air.stop()
            except AssertionError:
                pass
        subprocess.run(["rm", "-rf", root], check=False)


def check_piped_air(air_tool):
    """An air fed by a pipe serves until the pipe closes."""
    root = tempfile.mkdtemp(prefix="ble-air-")
    try:
        air = Process([air_tool, os.path.join(root, "air.sock")])
        if not air.wait_line(lambda l: l.startswith("air serving"), 30):
            raise AssertionError(f"the piped air did not start: {air.tail()}")
        if air.proc.poll() is not None:
            raise AssertionError("the piped air ended before its pipe closed")
        if (rc := air.close(30)) != 0:
            raise AssertionError(f"the piped air ended with {rc} when its pipe closed")
    finally:
        subprocess.run(["rm", "-rf", root], check=False)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    peer, air_tool = sys.argv[1], sys.argv[2]
    failed = 0
    try:
        check_piped_air(air_tool)
        print("ok   an air fed by a pipe ends when it closes", flush=True)
    except AssertionError as e:
        failed += 1
        print(f"FAIL an air fed by a pipe: {e}", flush=True)
    for mtu, loss in CASES:
        started = time.monotonic()
        try:
            run_case(peer, air_tool, mtu, loss)
            print(f"ok   MTU {mtu}, {loss} % loss ({time.monotonic() - started:.1f} s)", flush=True)
        except AssertionError as e:
            failed += 1
            print(f"FAIL MTU {mtu}, {loss} % loss: {e}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
