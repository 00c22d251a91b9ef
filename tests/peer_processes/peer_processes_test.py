#!/usr/bin/python3
"""Lume Peers in separate processes on one machine, each the example sync peer in its own temporary
directory, connected over loopback TCP on ports the kernel picked. Every wait is bounded.

    peer_processes_test.py PATH_TO_zelto_sync_peer [--bulk N] [--shell PATH_TO_zelto_shell] [CASE ...]

--bulk N: the documents B receives in the kill-and-restart case (default 100000).
--shell PATH: the example shell, which the device-information case reads a closed peer's store with
(without it that case is skipped).
"""
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PEER = None
SHELL = None
# How long a replicated change may take to show on the other side. Generous: the sanitizer builds
# on a loaded 2-core machine are slow, and a passing run never waits for it.
ARRIVAL_S = 60
# The documents of the bulk case (--bulk N), and how long all of them may take to arrive.
BULK = 100_000
BULK_ARRIVAL_S = 600


def _quiet_port_range():
    """Ports the kernel never hands out by itself: those below its range of ephemeral ports, which
    every connect() and every bind to port 0 of the tests running beside this one draws from, so a
    port picked there and let go can be taken by any of them before the peer binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return 10000, low - 1


def _pick_ports(n, make, address):
    """n distinct ports that `make()`'s sockets can bind on `address`, drawn at random below the
    ephemeral range (bind to port 0 where that range is too small)."""
    low, high = _quiet_port_range()
    socks = []
    try:
        if high - low >= 1000:
            rng = random.Random()
            for _ in range(50 * n + 100):
                if len(socks) == n:
                    break
                port = rng.randint(low, high)
                if any(s.getsockname()[1] == port for s in socks):
                    continue
                s = make()
                try:
                    s.bind((address, port))
                except OSError:
                    s.close()
                    continue
                socks.append(s)
        while len(socks) < n:
            s = make()
            s.bind((address, 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def free_ports(n):
    return _pick_ports(n, socket.socket, "127.0.0.1")


def free_udp_ports(n):
    """Ports free for UDP on every interface, as the overlay's UDP transport binds them."""

    def make():
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        return s

    return _pick_ports(n, make, "::")


def new_key(directory):
    path = os.path.join(directory, "app.key")
    old = os.umask(0o077)
    try:
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", path], check=True, capture_output=True)
    finally:
        os.umask(old)
    return path


class Peer:
    """One sync peer process: what it printed, and the collection as its live query last saw it."""

    def __init__(self, root, name, port, connect=(), key_file=None, count_only=False, extra=(), env=None):
        self.name = name
        # Further arguments of every start (a passphrase file, say).
        self.extra = list(extra)
        # Environment variables of every start on top of this process's own (system parameters).
        self.env = dict(env or {})
        self.directory = os.path.join(root, name)
        self.port = port
        self.connect = list(connect)
        self.key_file = key_file
        # Counting only: the live query reports how many documents it holds, not the documents, which
        # keeps a bulk case from printing the whole collection at every change.
        self.count_only = count_only
        self.cond = threading.Condition()
        self.docs = {}
        self.count = 0
        self.lines = []
        self.proc = None
        self.start()

    def start(self):
        # The cases read the library's INFO lines, which a peer prints on standard error when asked.
        args = [PEER, self.directory, self.name, "--listen", str(self.port), "--verbose"]
        for c in self.connect:
            args += ["--connect", f"127.0.0.1:{c}"]
        if self.key_file:
            args += ["--key-file", self.key_file]
        if self.count_only:
            args.append("--count-only")
        args += self.extra
        self.spawn(args, self._read)
        if not self.wait_line(lambda l: l.startswith("sync started"), 60):
            raise AssertionError(f"{self.name} did not start sync: {self.tail()}")

    def spawn(self, args, read_stdout):
        """Starts the process; `read_stdout(proc)` reads its output on a thread of its own, and what
        the library logs to standard error is kept in memory and in the peer's .err file, which holds
        every start of this peer."""
        self.err = open(self.directory + ".err", "ab")
        self.err_lines = []
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, errors="replace", env={**os.environ, **self.env})
        self.readers = [threading.Thread(target=read_stdout, args=(self.proc,), daemon=True),
                        threading.Thread(target=self._read_err, args=(self.proc,), daemon=True)]
        for r in self.readers:
            r.start()

    def _read_err(self, proc):
        for line in proc.stderr:
            self.err.write(line.encode())
            self.err.flush()
            with self.cond:
                self.err_lines.append(line)
                self.cond.notify_all()

    def _join_readers(self):
        for r in self.readers:
            r.join(10)
        self.err.close()

    def _read(self, proc):
        pending = None
        for line in proc.stdout:
            line = line.rstrip("\n")
            with self.cond:
                self.lines.append(line)
                if line.startswith("changed: "):
                    self.count = int(line.split()[1])
                    pending = None if self.count_only else (self.count, {})
                    if pending is not None and pending[0] == 0:
                        self.docs, pending = {}, None
                elif pending is not None and line.startswith("  "):
                    doc = json.loads(line)
                    pending[1][doc["_id"]] = doc
                    if len(pending[1]) == pending[0]:
                        self.docs, pending = pending[1], None
                self.cond.notify_all()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def _wait_for(self, holds, seconds):
        deadline = time.monotonic() + seconds
        with self.cond:
            while not holds():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 1.0))
            return True

    def wait(self, predicate, seconds=ARRIVAL_S):
        return self._wait_for(lambda: predicate(self.docs), seconds)

    def wait_count(self, predicate, seconds=ARRIVAL_S):
        return self._wait_for(lambda: predicate(self.count), seconds)

    def wait_line(self, predicate, seconds):
        deadline = time.monotonic() + seconds
        seen = 0
        with self.cond:
            while True:
                for line in self.lines[seen:]:
                    if predicate(line):
                        return True
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.cond.wait(min(left, 1.0))

    def log(self):
        """Everything the library logged to standard error, over every start of this peer."""
        with open(self.directory + ".err", "rb") as f:
            return f.read().decode(errors="replace")

    def wait_log(self, predicate, seconds):
        """Whether a line the library logged since this start satisfies predicate within seconds."""
        return self._wait_for(lambda: any(predicate(line) for line in self.err_lines), seconds)

    def tail(self):
        with self.cond:
            out = "\n".join(self.lines[-20:])
        with open(self.directory + ".err", "rb") as f:
            err = f.read()[-4000:].decode(errors="replace")
        return f"stdout:\n{out}\nstderr:\n{err}"

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
                raise AssertionError(f"{self.name} did not close within 60 s")
        self._join_readers()
        if self.proc.returncode != 0:
            raise AssertionError(f"{self.name} exited with {self.proc.returncode}: {self.tail()}")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)
        self._join_readers()


class Relay:
    """A loopback TCP relay between peers, on threads of its own: it forwards each connection to the
    target port and can cut every link, stall them, corrupt one byte or slow them down."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.links = []
        self.stalled = threading.Event()
        self.stalled.set()  # set: flowing
        self.corrupt_next = False
        self.delay_s = 0.0
        # Set when bytes reach the relay while a stall or a slow link holds them back.
        self.held = threading.Event()
        # Clear: what the target sends back is held while the other way flows; `held_back` is set
        # once something was held so.
        self.returning = threading.Event()
        self.returning.set()
        self.held_back = threading.Event()
        # When the target's side last sent something through.
        self.back_at = time.monotonic()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                down, _ = self.listener.accept()
            except OSError:
                return
            try:
                up = socket.create_connection(("127.0.0.1", self.target), timeout=10)
                up.settimeout(None)
            except OSError:
                down.close()
                continue
            with self.lock:
                self.links.append((down, up))
            threading.Thread(target=self._pump, args=(down, up, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, down, True), daemon=True).start()

    def _pump(self, src, dst, back):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if back and not self.returning.is_set():
                    self.held_back.set()
                    self.returning.wait(120)
                if not self.stalled.is_set() or self.delay_s:
                    self.held.set()
                self.stalled.wait(120)
                if self.delay_s:
                    time.sleep(self.delay_s)
                with self.lock:
                    if self.corrupt_next and len(data) > 8:
                        self.corrupt_next = False
                        data = data[:8] + bytes([data[8] ^ 0x5A]) + data[9:]
                dst.sendall(data)
                if back:
                    self.back_at = time.monotonic()
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def wait_back_quiet(self, quiet_s, within_s):
        """Waits, at most `within_s`, until the target's side has sent nothing for `quiet_s`."""
        deadline = time.monotonic() + within_s
        while (now := time.monotonic()) < deadline:
            if now - self.back_at >= quiet_s:
                return
            time.sleep(0.05)
        raise AssertionError(f"the relay's returning way did not fall quiet for {quiet_s} s within {within_s} s")

    def cut(self):
        with self.lock:
            links, self.links = self.links, []
        for pair_ in links:
            for s in pair_:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def close(self):
        self.closed = True
        self.stalled.set()
        self.returning.set()
        self.listener.close()
        self.cut()


def expect(peer, predicate, what):
    if not peer.wait(predicate):
        raise AssertionError(f"{peer.name}: {what} within {ARRIVAL_S} s\n{peer.tail()}")


def has(doc_id, **fields):
    return lambda docs: doc_id in docs and all(docs[doc_id].get(k) == v for k, v in fields.items())


def lacks(doc_id):
    return lambda docs: doc_id not in docs


def pair(root, key_file):
    port_a, port_b = free_ports(2)
    a = Peer(root, "A", port_a, key_file=key_file)
    b = Peer(root, "B", port_b, connect=[port_a], key_file=key_file)
    return a, b


def both_ways(root, key_file):
    a, b = pair(root, key_file)
    try:
        a.send("from A")
        expect(b, has("A-1", text="from A", **{"from": "A"}), "A's insert")
        b.send("from B")
        expect(a, has("B-1", text="from B"), "B's insert")
        a.send("!exec UPDATE lines SET text = 'edited by A' WHERE _id = 'B-1'")
        expect(b, has("B-1", text="edited by A"), "A's update of B's document")
        b.send("!delete A-1")
        expect(a, lacks("A-1"), "B's delete")
        # Counter increments on both sides add up.
        a.send("counted")
        expect(b, has("A-2"), "the counted document")
        for _ in range(3):
            a.send("!exec UPDATE lines APPLY hits PN_INCREMENT BY 1 WHERE _id = 'A-2'")
        for _ in range(2):
            b.send("!exec UPDATE lines APPLY hits PN_INCREMENT BY 1 WHERE _id = 'A-2'")
        for p in (a, b):
            expect(p, has("A-2", hits=5), "the counter's sum")
        for p in (a, b):
            expect(p, lambda d: set(d) == {"A-2", "B-1"}, "the same documents on both")
    finally:
        a.close()
        b.close()


def case_shared_key(root):
    both_ways(root, new_key(root))


def case_offline_playground(root):
    both_ways(root, None)


def case_stop_and_start(root):
    a, b = pair(root, new_key(root))
    try:
        a.send("first")
        expect(b, has("A-1"), "the first insert")
        b.send("!stop")
        if not b.wait_line(lambda l: l == "sync stopped", 30):
            raise AssertionError(f"B did not report sync stopped\n{b.tail()}")
        a.send("while B is stopped")
        # Nothing may arrive while B's sync is off; a bounded look, not a proof.
        if b.wait(has("A-2"), 3):
            raise AssertionError("a document arrived while sync was stopped")
        b.send("!start")
        if not b.wait_line(lambda l: l == "sync active", 30):
            raise AssertionError(f"B did not report sync active\n{b.tail()}")
        expect(b, has("A-2", text="while B is stopped"), "the document written while B was stopped")
    finally:
        a.close()
        b.close()


def after_this_millisecond():
    """Returns once the wall clock's millisecond has turned, at most a millisecond from now. Peers order
    concurrent writes by their hybrid clocks, whose physical part counts the milliseconds of the clock
    all processes here share: a write made after this is the later of two."""
    start = time.time_ns() // 1_000_000
    deadline = time.monotonic() + 1
    while time.time_ns() // 1_000_000 <= start and time.monotonic() < deadline:
        pass


def case_update_races_delete(root):
    """A sets three fields of a document while B, not having seen it, deletes the document. Both end
    with the same outcome, the newer write's: after a newer delete the document is gone (no field of
    the update is left, nor the document's id alone); after a newer update its three fields stand
    whole."""
    for delete_is_newer in (True, False):
        run_root = os.path.join(root, "newer-delete" if delete_is_newer else "newer-update")
        os.makedirs(run_root)
        a, b = pair(run_root, new_key(root))
        try:
            a.send("first")
            expect(b, has("A-1", text="first"), "the insert")
            b.send("!stop")
            if not b.wait_line(lambda l: l == "sync stopped", 30):
                raise AssertionError(f"B did not report sync stopped\n{b.tail()}")
            update = "!exec UPDATE lines SET color = 'blue', n = 2, sig = 'a' WHERE _id = 'A-1'"
            updated = has("A-1", color="blue", n=2, sig="a")
            if delete_is_newer:
                a.send(update)
                expect(a, updated, "A's own update")
                after_this_millisecond()
                b.send("!delete A-1")
                expect(b, lacks("A-1"), "B's own delete")
            else:
                b.send("!delete A-1")
                expect(b, lacks("A-1"), "B's own delete")
                after_this_millisecond()
                a.send(update)
                expect(a, updated, "A's own update")
            b.send("!start")
            if not b.wait_line(lambda l: l == "sync active", 30):
                raise AssertionError(f"B did not report sync active\n{b.tail()}")
            # The newer delete takes the document with every field the update wrote. The newer update
            # stands whole, without the fields the delete had removed.
            want = None if delete_is_newer else {"_id": "A-1", "color": "blue", "n": 2, "sig": "a"}
            outcome = lambda d: d.get("A-1") == want
            for p in (a, b):
                expect(p, outcome, f"the newer {'delete' if delete_is_newer else 'update'}'s outcome {want}")
            if not a.wait(lambda d: d == b.docs):
                raise AssertionError(f"the peers disagree: A {a.docs}, B {b.docs}")
        finally:
            a.close()
            b.close()


def case_line_of_three(root):
    """What B takes in from A, C lacks, and B sends it on: inserts while C is connected, and an update
    of a document C holds, a new document and a delete made while C had stopped syncing."""
    key = new_key(root)
    port_a, port_b, port_c = free_ports(3)
    a = Peer(root, "A", port_a, key_file=key)
    b = Peer(root, "B", port_b, connect=[port_a], key_file=key)
    c = Peer(root, "C", port_c, connect=[port_b], key_file=key)
    try:
        a.send("from the far end")
        expect(c, has("A-1", text="from the far end"), "A's insert through B")
        c.send("back again")
        expect(a, has("C-1"), "C's insert through B")
        a.send("second")
        expect(c, has("A-2", text="second"), "A's second insert through B")
        c.send("!stop")
        if not c.wait_line(lambda l: l == "sync stopped", 30):
            raise AssertionError(f"C did not report sync stopped\n{c.tail()}")
        a.send("!exec UPDATE lines SET text = 'edited by A' WHERE _id = 'A-1'")
        a.send("third")
        a.send("!delete A-2")
        changed = lambda d: d.get("A-1", {}).get("text") == "edited by A" and "A-3" in d and "A-2" not in d
        expect(b, changed, "A's update, insert and delete")
        c.send("!start")
        if not c.wait_line(lambda l: l == "sync active", 30):
            raise AssertionError(f"C did not report sync active\n{c.tail()}")
        expect(c, changed, "A's update, insert and delete through B")
        for p in (a, b):
            expect(p, lambda d: d == c.docs, "the same documents as C")
    finally:
        for p in (a, b, c):
            p.close()


def case_overlay_line_of_three(root):
    """Three peers in a line over the overlay alone (no TCP): each names the next one's UDP port on
    loopback, and documents pass from neighbour to neighbour over their L2 sessions, so A's reaches C
    through B and C's comes back. No overlay link fails for want of its session."""
    key = new_key(root)
    port_a, port_b, port_c = free_udp_ports(3)
    a = Peer(root, "A", port_a, key_file=key, extra=["--overlay"])
    b = Peer(root, "B", port_b, connect=[port_a], key_file=key, extra=["--overlay"])
    c = Peer(root, "C", port_c, connect=[port_b], key_file=key, extra=["--overlay"])
    try:
        a.send("over the overlay")
        expect(c, has("A-1", text="over the overlay"), "A's insert through B over the overlay")
        c.send("and back")
        expect(a, has("C-1", text="and back"), "C's insert through B over the overlay")
    finally:
        for p in (a, b, c):
            p.close()
    for p in (a, b, c):
        if "failing to build L2 session" in p.log():
            raise AssertionError(f"{p.name}: an overlay link found no session builder")


def case_different_keys(root):
    """Peers of two applications (two shared keys) refuse each other's certificates in the TLS
    handshake, on both ends, and nothing replicates. The peer that refused the other's certificate
    prints so once, however often it dials again."""
    port_a, port_b = free_ports(2)
    os.makedirs(os.path.join(root, "ka"))
    os.makedirs(os.path.join(root, "kb"))
    a = Peer(root, "A", port_a, key_file=new_key(os.path.join(root, "ka")))
    b = Peer(root, "B", port_b, connect=[port_a], key_file=new_key(os.path.join(root, "kb")))
    try:
        a.send("for my application only")
        # The refusal is the keys' doing, not a peer that was never reached: B's connect and A's
        # accept both fail in the handshake.
        tls = "Connect failed because a TLS stream couldn't be established"
        for p, what in ((b, "connect to peer"), (a, "failed to finalize inbound connection")):
            if not p.wait_log(lambda l: what in l and tls in l, ARRIVAL_S):
                raise AssertionError(f"{p.name} logged no TLS refusal ({what}) within {ARRIVAL_S} s\n{p.tail()}")
        if b.wait(has("A-1"), 5):
            raise AssertionError("a peer of another application received a document")
        refusal = "refused a peer: its certificate does not verify (another application key?)"
        if not b.wait_line(lambda l: l == refusal, ARRIVAL_S):
            raise AssertionError(f"B printed no refusal\n{b.tail()}")
        # Dialled again (every few seconds), the same peer is not printed again.
        if not b._wait_for(lambda: sum(tls in l and "connect to peer" in l for l in b.err_lines) >= 3, ARRIVAL_S):
            raise AssertionError(f"B did not dial A three times\n{b.tail()}")
        with b.cond:
            printed = b.lines.count(refusal)
        if printed != 1:
            raise AssertionError(f"B printed the refusal {printed} times\n{b.tail()}")
        for p in (a, b):
            if "physical connection started" in p.log():
                raise AssertionError(f"{p.name} set up a connection with a peer of another application")
    finally:
        a.close()
        b.close()


def run_to_end(args, env=None, stdin=""):
    """Runs a sync peer to its end with `stdin` as its input: (status, stdout, stderr)."""
    r = subprocess.run([PEER] + args, input=stdin, capture_output=True, text=True, timeout=180, errors="replace",
                       env={**os.environ, **(env or {})})
    return r.returncode, r.stdout, r.stderr


def case_taken_ports(root):
    """A listener whose port another socket holds is not reported as listening: the peer prints why on
    standard error and exits with status 1, for TCP, HTTP and the overlay's UDP port alike. The
    Prometheus exporter the environment asks for is no listener of the peer's own: the peer says
    that it stays off and runs on."""
    key = new_key(root)
    tcp = socket.socket()
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(1)
    taken = tcp.getsockname()[1]
    udp = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    udp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    udp.bind(("::", 0))
    taken_udp = udp.getsockname()[1]
    try:
        cases = (
            ("TCP", ["--listen", str(taken)], f"cannot listen on port {taken} (TCP): the port is taken"),
            ("HTTP", ["--http-listen", str(taken)], f"cannot listen on 127.0.0.1:{taken} (HTTP)"),
            ("UDP", ["--overlay", "--listen", str(taken_udp)], f"cannot listen on UDP port {taken_udp} (UDP)"),
        )
        for what, args, expected in cases:
            status, out, err = run_to_end([os.path.join(root, what), what, "--key-file", key] + args, stdin="line\n")
            if status != 1 or expected not in err:
                raise AssertionError(f"{what}: status {status}, stderr {err!r}, stdout {out!r}")
            if "listening on" in out or "sync started" in out or '"text":"line"' in out:
                raise AssertionError(f"{what}: the peer went on as if it listened: {out!r}")

        port, = free_ports(1)
        metrics = {"ZELTO_METRICS_EXPORTER_PROMETHEUS_ENABLED": "true",
                   "ZELTO_METRICS_EXPORTER_PROMETHEUS_HTTP_LISTENER_ADDR": json.dumps(f"127.0.0.1:{taken}")}
        status, out, err = run_to_end([os.path.join(root, "M"), "M", "--key-file", key, "--listen", str(port)],
                                      env=metrics, stdin="line\n")
        lines = out.splitlines()
        stays_off = "metrics: the Prometheus exporter cannot listen on its address; it stays off"
        if status != 0 or lines.count(stays_off) != 1 or f"listening on {port}" not in lines:
            raise AssertionError(f"Prometheus: status {status}, stdout {out!r}, stderr {err!r}")
    finally:
        tcp.close()
        udp.close()


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def case_ipv6_literals(root):
    """Peers named by bracketed IPv6 literals on ::1: `--connect [::1]:PORT` reaches a peer's
    `--listen PORT` (which listens on both loopback addresses), and `--websocket ws://[::1]:PORT`
    a peer's `--http-listen [::1]:PORT`."""
    if not has_ipv6_loopback():
        print("SKIP ipv6_literals: this machine has no ::1", flush=True)
        return
    key = new_key(root)
    port_a, port_b, port_c, port_d, port_http = free_ports(5)
    a = Peer(root, "A", port_a, key_file=key)
    b = Peer(root, "B", port_b, key_file=key, extra=["--connect", f"[::1]:{port_a}"])
    # Over a WebSocket: the offline playground's login, no key.
    c = Peer(root, "C", port_c, extra=["--http-listen", f"[::1]:{port_http}"])
    d = Peer(root, "D", port_d, extra=["--websocket", f"ws://[::1]:{port_http}"])
    try:
        if not c.wait_line(lambda l: l == f"http listening on [::1]:{port_http}", 10):
            raise AssertionError(f"C did not report its HTTP listener\n{c.tail()}")
        a.send("over ::1")
        expect(b, has("A-1", text="over ::1"), "A's insert over [::1]")
        c.send("over a WebSocket on ::1")
        expect(d, has("C-1", text="over a WebSocket on ::1"), "C's insert over ws://[::1]")
        d.send("and back")
        expect(c, has("D-1", text="and back"), "D's insert over ws://[::1]")
    finally:
        for p in (a, b, c, d):
            p.close()


def case_relay_faults(root):
    """B reaches A only through the relay: after each fault the link comes back (or is replaced) and
    what A wrote meanwhile arrives."""
    key = new_key(root)
    port_a, port_b = free_ports(2)
    a = Peer(root, "A", port_a, key_file=key)
    relay = Relay(port_a)
    b = Peer(root, "B", port_b, connect=[relay.port], key_file=key)
    try:
        a.send("before any fault")
        expect(b, has("A-1"), "the first insert")
        faults = [
            ("cut", relay.cut, None),
            ("stall", relay.stalled.clear, relay.stalled.set),
            ("corrupted byte", lambda: setattr(relay, "corrupt_next", True), None),
            ("slow link", lambda: setattr(relay, "delay_s", 0.05), lambda: setattr(relay, "delay_s", 0.0)),
        ]
        n = 1
        for name, begin, end in faults:
            relay.held.clear()
            begin()
            n += 1
            a.send(f"after {name}")
            if end is not None:
                # The fault lasts until it has held traffic back.
                if not relay.held.wait(ARRIVAL_S):
                    raise AssertionError(f"nothing reached the relay during the {name}")
                end()
            expect(b, has(f"A-{n}", text=f"after {name}"), f"the insert after the {name}")
    finally:
        relay.close()
        a.close()
        b.close()


# What a replication reset with a remote peer, or the session state forgotten at a reconnect, looks like
# in the log the host reads (INFO and above).
RESET_TEXTS = (
    "resetting replication state with remote peer",
    "replication reset was triggered",
    "resetting local session metadata",
    "resetting session metadata and update storage",
)


def peer_ids(peer):
    """The peer id of each start of this peer, in order, from the library's start-up line."""
    return re.findall(r'starting Zelto\.\.\..*? local\.peer_id="([^"]+)"', peer.log())


def resets(peer):
    return [line for line in peer.log().splitlines() if any(t in line for t in RESET_TEXTS)]


def case_kill_and_restart(root):
    """B is killed while A's many documents stream in; restarted on its directory, it ends with all of
    them, under the same peer id, and neither side resets the replication between them."""
    key = new_key(root)
    port_a, port_b = free_ports(2)
    total = BULK
    # B's outbound update files go to disk as they are created. By default a small one lives in
    # memory only, so a kill after B sent one whole and before A's acknowledgement of it reached B
    # loses it; that acknowledgement of a file B no longer holds then resets the replication, as it
    # must, since B cannot tell what A took from it. This case is about what the restart keeps.
    durable = {"ZELTO_DOC_SYNC_OUTBOUND_UPDATE_FSYNC_POLICY": "OnCreation"}
    a = Peer(root, "A", port_a, key_file=key, count_only=True)
    b = Peer(root, "B", port_b, connect=[port_a], key_file=key, count_only=True, env=durable)
    try:
        for start in range(0, total, 1000):
            docs = ", ".join(f"({{'_id': 'bulk-{i}', 'n': {i}}})" for i in range(start, min(total, start + 1000)))
            a.send(f"!exec INSERT INTO lines DOCUMENTS {docs} ON ID CONFLICT DO UPDATE")
        if not b.wait_count(lambda n: n >= 1):
            raise AssertionError(f"B: no document within {ARRIVAL_S} s\n{b.tail()}")
        b.kill()
        # Killed: nothing for the clean-up to close, and no exit code of its to report.
        held, b = b.count, None
        if held >= total:
            raise AssertionError(f"B held all {total} documents before it was killed: nothing was cut off")
        print(f"  B killed holding {held} of {total} documents", flush=True)
        b = Peer(root, "B", port_b, connect=[port_a], key_file=key, count_only=True, env=durable)
        for p in (a, b):
            if not p.wait_count(lambda n: n == total, BULK_ARRIVAL_S):
                raise AssertionError(f"{p.name}: {p.count} of {total} documents after {BULK_ARRIVAL_S} s\n{p.tail()}")
        ids = peer_ids(b)
        if len(ids) != 2 or ids[0] != ids[1]:
            raise AssertionError(f"B's peer id across the restart: {ids}")
        for p in (a, b):
            if found := resets(p):
                raise AssertionError(f"{p.name} reset the replication:\n" + "\n".join(found[:5]))
    finally:
        a.close()
        if b is not None:
            b.close()


def case_kill_before_ack(root):
    """B is killed after it sent an update file whole and A took it, before A's acknowledgement
    reached B (the relay holds back what A sends). With its outbound files durable, the restarted B
    still has the file, takes the acknowledgement, and neither side resets the replication."""
    key = new_key(root)
    port_a, port_b = free_ports(2)
    durable = {"ZELTO_DOC_SYNC_OUTBOUND_UPDATE_FSYNC_POLICY": "OnCreation"}
    a = Peer(root, "A", port_a, key_file=key)
    relay = Relay(port_a)
    b = Peer(root, "B", port_b, connect=[relay.port], key_file=key, env=durable)
    try:
        b.send("before the kill")
        expect(a, has("B-1"), "B's first insert")
        # A acknowledges B's file just after its live query shows the insert: held back, that
        # acknowledgement would keep B from sending its next file at all.
        relay.wait_back_quiet(0.5, ARRIVAL_S)
        relay.held_back.clear()
        relay.returning.clear()
        b.send("acknowledged while B was away")
        expect(a, has("B-2"), "B's insert whose acknowledgement is held back")
        if not relay.held_back.wait(ARRIVAL_S):
            raise AssertionError(f"A sent nothing back once it held B's insert\n{a.tail()}")
        # A acknowledges the file once it is stored, about when its live query sees the insert:
        # time for the acknowledgement to reach the relay, where it stays.
        time.sleep(2)
        b.kill()
        b = None
        relay.close()
        b = Peer(root, "B", port_b, connect=[port_a], key_file=key, env=durable)
        a.send("after the restart")
        expect(b, has("A-1", text="after the restart"), "A's insert after B's restart")
        for p in (a, b):
            if found := resets(p):
                raise AssertionError(f"{p.name} reset the replication:\n" + "\n".join(found[:5]))
    finally:
        relay.close()
        a.close()
        if b is not None:
            b.close()


DEVICE_INFO_MEMBERS = {
    "version", "last_updated_at", "zelto_sdk_version", "zelto_sdk_language", "zelto_sdk_commit",
    "zelto_sdk_platform", "grom_peer_connection_history", "metadata", "device_name",
    "transport_config_change_events", "connections_by_transport", "peer_metadata", "identity_service_metadata",
    "device_disk_usage", "store", "local_subscriptions", "logs_config", "reaper", "zql", "sync_scopes"}


def shell_items(directory, statement):
    out = subprocess.run([SHELL, "-d", directory, statement], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError(f"zelto_shell on {directory}: {out.stderr}")
    return out.stdout


def jq_holds(text, program):
    out = subprocess.run(["jq", "-e", program], input=text, capture_output=True, text=True, timeout=30)
    return out.returncode == 0


def case_device_information(root):
    """Each peer's publisher writes its own document into __lume_peer_info 2 to 8 s after it starts (no
    parameter shortens that first delay, so the wait is the usual bounded one). The collection goes to the
    Grom Peer alone: B, an ordinary peer subscribed to it and connected to A throughout, shows only its own.
    Once both are closed, another process reads each store; jq checks the stored shape."""
    if SHELL is None:
        print("SKIP device_information: no --shell given", flush=True)
        return
    key = new_key(root)
    port_a, port_b = free_ports(2)
    watch = ["--collection", "__lume_peer_info"]
    a = Peer(root, "A", port_a, key_file=key, extra=watch)
    b = Peer(root, "B", port_b, connect=[port_a], key_file=key, extra=watch)
    try:
        expect(a, lambda d: len(d) == 1, "A's own device information")
        expect(b, lambda d: len(d) == 1, "B's own device information")
        own_a, own_b = next(iter(a.docs)), next(iter(b.docs))
        if own_a == own_b:
            raise AssertionError(f"both peers show the same document {own_a}")
    finally:
        a.close()
        b.close()
    for peer, own in ((a, own_a), (b, own_b)):
        text = shell_items(peer.directory, "SELECT * FROM __lume_peer_info")
        members = json.dumps(sorted(DEVICE_INFO_MEMBERS | {"_id"}))
        checks = {
            "exactly its own document": f'.items | length == 1 and .[0]._id == "{own}"',
            "the twenty members and the id": f".items[0] | keys == {members}",
            "keys in byte order at every depth":
                '[.items[0] | .. | objects | keys_unsorted == (keys_unsorted | sort)] | all',
            "registers read back as their values":
                '.items[0] | .version == 1 and (.last_updated_at | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}([.][0-9]{3})?Z$"))',
            "maps read back as objects of their members":
                '.items[0] | (.store.truncated | type) == "boolean" and (.device_disk_usage | length) == 12 '
                'and (.local_subscriptions | keys) == ["queries", "total", "truncated"] '
                'and (.connections_by_transport | keys) == ["AccessPoint", "Bluetooth", "P2PWiFi", "WebSocket"]',
        }
        for what, program in checks.items():
            if not jq_holds(text, program):
                raise AssertionError(f"{peer.name}'s stored device information: {what}\n{text}")


CASES = {
    "shared_key": case_shared_key,
    "offline_playground": case_offline_playground,
    "stop_and_start": case_stop_and_start,
    "update_races_delete": case_update_races_delete,
    "line_of_three": case_line_of_three,
    "overlay_line_of_three": case_overlay_line_of_three,
    "different_keys": case_different_keys,
    "taken_ports": case_taken_ports,
    "ipv6_literals": case_ipv6_literals,
    "relay_faults": case_relay_faults,
    "kill_and_restart": case_kill_and_restart,
    "kill_before_ack": case_kill_before_ack,
    "device_information": case_device_information,
}


def take_option(args, flag):
    """Removes `flag VALUE` from `args`; VALUE, or None where `args` lacks `flag`."""
    if flag not in args:
        return None
    i = args.index(flag)
    if i + 1 >= len(args):
        sys.exit(f"{flag} needs a value")
    value = args[i + 1]
    del args[i:i + 2]
    return value


def run_cases(cases, args, prefix):
    """Runs the cases named after the sync peer's path in `args` (every case where none is named), each in
    a temporary directory of its own named after `prefix`. A failing case does not stop the others; the
    process exits 1 after the list of failures."""
    global PEER
    if not args:
        sys.exit("usage: PATH_TO_zelto_sync_peer [CASE ...]")
    PEER = args[0]
    names = args[1:] or list(cases)
    unknown = [n for n in names if n not in cases]
    if unknown:
        sys.exit(f"unknown cases: {', '.join(unknown)}; known: {', '.join(cases)}")
    failed = []
    for name in names:
        with tempfile.TemporaryDirectory(prefix=f"{prefix}-{name}-") as root:
            started = time.monotonic()
            try:
                cases[name](root)
                print(f"PASS {name} ({time.monotonic() - started:.1f} s)", flush=True)
            except Exception as e:  # every case runs; the failures are listed at the end
                failed.append(name)
                print(f"FAIL {name}: {e}", flush=True)
    if failed:
        print("failed: " + ", ".join(failed))
        sys.exit(1)


def main():
    global BULK, SHELL
    args = sys.argv[1:]
    SHELL = take_option(args, "--shell")
    bulk = take_option(args, "--bulk")
    if bulk is not None:
        BULK = int(bulk)
        if BULK < 2:
            sys.exit("--bulk needs at least 2 documents: B is killed holding some but not all")
    run_cases(CASES, args, "zelto-peers")


if __name__ == "__main__":
    main()
