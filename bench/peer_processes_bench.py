#!/usr/bin/python3
"""Lume Peers in separate processes, measured beside plain TLS on the same loopback link in the same run.

    peer_processes_bench.py PATH_TO_zelto_sync_peer [--docs N] [--doc-bytes B] [--latency-samples K] [--hub-peers P]

Reports, each beside its baseline and as a ratio:
  - bulk sync of N documents of B bytes from A to B, timed from B's start of sync to its live query holding all
    of them, beside raw TLS moving the same bytes (Python's ssl over loopback, one connection);
  - the time from B's start of sync to its first replicated document;
  - insert-to-remote-live-query latency, p50 and p99 over K single inserts, beside a loopback TLS round trip;
  - resident memory per connected peer: a hub's RSS with P peers connected, less its RSS alone, divided by P.
Run it on an optimised build (scripts/demo builds one in build/demo). The machine is shared: compare ratios.
"""
import argparse
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peer_processes"))
import peer_processes_test as pp  # noqa: E402  (the same process driver as the tests)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tls_pair(root):
    cert, key = os.path.join(root, "tls.crt"), os.path.join(root, "tls.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(cert, key)
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.load_verify_locations(cert)
    return server, client


def tls_server(root, serve):
    """A TLS server on loopback for one connection, running serve(tls_socket) on a thread of its own;
    the client's context, the port and the thread."""
    server_ctx, client_ctx = tls_pair(root)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]

    def accept():
        conn, _ = listener.accept()
        listener.close()
        with server_ctx.wrap_socket(conn, server_side=True) as s:
            serve(s)

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    return client_ctx, port, thread


def tls_bulk_seconds(root, total):
    def receive_all(s):
        got = 0
        while got < total:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            got += len(chunk)
        s.sendall(b"k")

    client_ctx, port, server = tls_server(root, receive_all)
    payload = os.urandom(1 << 16)
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with client_ctx.wrap_socket(raw, server_hostname="localhost") as s:
            start = time.perf_counter()
            sent = 0
            while sent < total:
                n = min(len(payload), total - sent)
                s.sendall(payload[:n])
                sent += n
            s.recv(1)
            elapsed = time.perf_counter() - start
    server.join(10)
    return elapsed


def tls_round_trips(root, samples):
    def echo(s):
        while True:
            b = s.recv(64)
            if not b:
                return
            s.sendall(b)

    client_ctx, port, _ = tls_server(root, echo)
    out = []
    with socket.create_connection(("127.0.0.1", port)) as raw:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with client_ctx.wrap_socket(raw, server_hostname="localhost") as s:
            for _ in range(samples):
                start = time.perf_counter()
                s.sendall(b"ping")
                s.recv(64)
                out.append(time.perf_counter() - start)
    return out


class CountingPeer(pp.Peer):
    """A peer whose live query prints only counts; remembers when each count was first seen."""

    def start(self):
        self.count = 0
        self.first_change_at = None
        self.count_seen_at = {}
        self.started_at = None
        args = [pp.PEER, self.directory, self.name, "--listen", str(self.port), "--count-only"]
        for c in self.connect:
            args += ["--connect", f"127.0.0.1:{c}"]
        if self.key_file:
            args += ["--key-file", self.key_file]
        self.spawn(args, self._read_counts)
        if not self.wait_line(lambda l: l.startswith("sync started"), 120):
            raise AssertionError(f"{self.name} did not start sync: {self.tail()}")

    def _read_counts(self, proc):
        for line in proc.stdout:
            line = line.rstrip("\n")
            now = time.perf_counter()
            with self.cond:
                self.lines.append(line)
                if line.startswith("sync started"):
                    self.started_at = now
                elif line.startswith("changed: "):
                    self.count = int(line.split()[1])
                    self.count_seen_at.setdefault(self.count, now)
                    if self.count > 0 and self.first_change_at is None:
                        self.first_change_at = now
                self.cond.notify_all()


def insert_bulk(peer, docs, doc_bytes, batch=500):
    filler = "x" * max(0, doc_bytes - 40)
    for start in range(0, docs, batch):
        values = ", ".join(f"({{'_id': 'bulk-{i}', 'n': {i}, 'pad': '{filler}'}})"
                           for i in range(start, min(docs, start + batch)))
        peer.send(f"!exec INSERT INTO lines DOCUMENTS {values} ON ID CONFLICT DO UPDATE")
    # The last statement's confirmation tells the inserts are all committed.
    if not peer.wait_line(lambda l: l.startswith("done: INSERT") and f"bulk-{docs - 1}'" in l, 600):
        raise AssertionError(f"the bulk insert did not finish\n{peer.tail()}")


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("peer")
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--doc-bytes", type=int, default=1024)
    ap.add_argument("--latency-samples", type=int, default=50)
    ap.add_argument("--hub-peers", type=int, default=4)
    a = ap.parse_args()
    pp.PEER = a.peer
    rows = []
    with tempfile.TemporaryDirectory(prefix="zelto-peer-bench-") as root:
        key = pp.new_key(root)
        port_a, port_b, port_c = pp.free_ports(3)
        sender = CountingPeer(root, "A", port_a, key_file=key)
        sender.send("seed")
        if not sender.wait_count(lambda n: n >= 1, 60):
            raise AssertionError(f"A's own insert never showed\n{sender.tail()}")
        # A peer with an empty store: from its start of sync to the first document it receives.
        receiver = CountingPeer(root, "B", port_b, connect=[port_a], key_file=key)
        if not receiver.wait_count(lambda n: n >= 1, 120):
            raise AssertionError(f"B never received the seed\n{receiver.tail()}")
        first_s = receiver.first_change_at - receiver.started_at
        rows.append(("start of sync to first replicated document", f"{first_s * 1000:.0f} ms", "", ""))

        # Latency while the collection is small: one insert at a time, each timed until B's live
        # query holds it.
        samples = []
        for i in range(a.latency_samples):
            want = receiver.count + 1
            start = time.perf_counter()
            sender.send(f"latency {i}")
            if not receiver.wait_count(lambda n: n >= want, 60):
                raise AssertionError(f"latency sample {i} did not arrive\n{receiver.tail()}")
            samples.append(receiver.count_seen_at.get(want, time.perf_counter()) - start)
        rtts = tls_round_trips(root, 1000)
        for p in (50, 99):
            rows.append((f"insert to remote live query, p{p}", f"{pct(samples, p) * 1000:.1f} ms",
                         f"TLS round trip p{p}: {pct(rtts, p) * 1e6:.0f} µs", f"{pct(samples, p) / pct(rtts, p):.0f}"))
        receiver.close()

        # Bulk: a third peer with an empty store syncs everything A holds.
        insert_bulk(sender, a.docs, a.doc_bytes)
        total = a.docs + 1 + a.latency_samples
        bulk = CountingPeer(root, "C", port_c, connect=[port_a], key_file=key)
        if not bulk.wait_count(lambda n: n >= total, 3600):
            raise AssertionError(f"C holds {bulk.count} of {total}\n{bulk.tail()}")
        sync_s = bulk.count_seen_at[max(bulk.count_seen_at)] - bulk.started_at
        tls_s = tls_bulk_seconds(root, a.docs * a.doc_bytes)
        rows.insert(0, (f"bulk sync of {a.docs} documents of {a.doc_bytes} B", f"{sync_s:.2f} s",
                        f"raw TLS, same bytes: {tls_s:.3f} s", f"{sync_s / tls_s:.1f}"))
        sender.close()
        bulk.close()

        # Memory per connected peer: a hub alone, then with P peers connected to it.
        hub_port, *spoke_ports = pp.free_ports(1 + a.hub_peers)
        hub = CountingPeer(root, "H", hub_port, key_file=key)
        time.sleep(2)
        alone = rss_kib(hub.proc.pid)
        spokes = [CountingPeer(root, f"S{i}", p, connect=[hub_port], key_file=key) for i, p in enumerate(spoke_ports)]
        hub.send("seen by all")
        for s in spokes:
            if not s.wait_count(lambda n: n >= 1, 120):
                raise AssertionError(f"{s.name} never synced\n{s.tail()}")
        time.sleep(2)
        connected = rss_kib(hub.proc.pid)
        per_peer_mib = (connected - alone) / a.hub_peers / 1024
        rows.append((f"RSS per connected peer ({a.hub_peers} peers)", f"{per_peer_mib:.2f} MiB",
                     f"hub alone {alone / 1024:.1f} MiB, connected {connected / 1024:.1f} MiB", "goal <= 4 MiB"))
        for s in spokes:
            s.close()
        hub.close()

    print("| case | peers | baseline | ratio |")
    print("|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
