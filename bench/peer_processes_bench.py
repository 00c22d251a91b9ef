#!/usr/bin/python3
"""Lume Peers in separate processes, measured beside plain TLS on the same loopback link in the same run.

    peer_processes_bench.py PATH_TO_zelto_sync_peer [--docs N] [--doc-bytes B] [--latency-samples K] [--hub-peers P]
    peer_processes_bench.py PATH_TO_zelto_sync_peer --goals PATH_TO_sync_goals_copy [--docs N] [--doc-bytes B]
                            [--latency-samples K] [--coalesce-delay-ms D] [--wrap-sender CMD] [--wrap-receiver CMD]
    peer_processes_bench.py PATH_TO_zelto_sync_peer --memory [--docs N] [--doc-bytes B] [--observe-every]
                            [--sample-ms T] [--max-growth-mib M] [--wrap-sender CMD] [--wrap-receiver CMD]

Reports, each beside its baseline and as a ratio:
  - bulk sync of N documents of B bytes from A to B, timed from B's start of sync to its live query holding all
    of them, beside raw TLS moving the same bytes (Python's ssl over loopback, one connection);
  - the time from B's start of sync to its first replicated document;
  - insert-to-remote-live-query latency, p50 and p99 over K single inserts, beside a loopback TLS round trip;
  - resident memory per connected peer: a hub's RSS with P peers connected, less its RSS alone, divided by P.
Run it on an optimised build (scripts/demo builds one in build/demo). The machine is shared: compare ratios.

--goals prints the goal table of the sync road instead (see goals() below), N defaulting to 10^4 there: the bulk
sync beside a direct copy of the same documents between two stores of one process (sync_goals_copy, a host of
the C interface) and beside raw TLS; the receiver's CPU per document; each side's peak RSS during the bulk less
its RSS before; the live-query latency with the live query's coalescing delay at D ms (default 0); and the bulk
of N documents beside 10 times the bulk of N/10. The memory goal rows come from a second bulk of N between peers
that observe only the number of documents (zelto_sync_peer --observe-count), so that they measure the sync and
not a host's live query holding the whole collection; the rows of the peers observing every document follow
them. --wrap-sender / --wrap-receiver run that second bulk's sender or receiver under a command (e.g.
"heaptrack -o /tmp/sender"), split at spaces; their memory rows then measure the wrapper's process.

--memory samples the memory of both sides during one bulk of N (default 10^6) from A to an empty B, both
observing the number of documents (every document with --observe-every): every T ms (default 1000) a line
with the seconds since B's start of sync, B's count and each side's RSS, anonymous and file-mapped RSS less
its value before; then each side's peak growth (sampled, and the kernel's high-water mark). With --max-growth-mib M
it fails (exit status 1) when either side's peak growth passes M MiB, so a bound on the bulk's memory can be
checked in one run.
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


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_parts_kib(pid):
    """Resident, anonymous and file-mapped memory of a process, in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            for field, key in (("VmRSS:", "rss"), ("RssAnon:", "anon"), ("RssFile:", "file")):
                if line.startswith(field):
                    out[key] = int(line.split()[1])
    return out


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reset_peak_rss(pid):
    """Starts the kernel's peak-RSS count (VmHWM) of a process afresh."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class PeakRss:
    """Samples the RSS of some processes every 10 ms on a thread of its own, keeping each one's peak
    (beside the kernel's VmHWM, which catches what falls between two samples)."""

    def __init__(self):
        self.peaks = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def watch(self, pid):
        reset_peak_rss(pid)
        with self.lock:
            self.peaks[pid] = rss_kib(pid)

    def _run(self):
        while not self.stopping.wait(0.01):
            with self.lock:
                for pid in self.peaks:
                    try:
                        self.peaks[pid] = max(self.peaks[pid], rss_kib(pid))
                    except OSError:
                        pass

    def peak(self, pid):
        with self.lock:
            return max(self.peaks[pid], status_kib(pid, "VmHWM"))

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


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


def bulk_receiver(total):
    """A server's side of a bulk transfer: takes `total` bytes and drops them, then answers one byte."""
    def receive_all(s):
        got = 0
        while got < total:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            got += len(chunk)
        s.sendall(b"k")

    return receive_all


def tls_bulk_seconds(root, total):
    return tls_send_seconds(root, total, bulk_receiver(total))


def tls_send_window(root, total, receive_all, ready=None):
    """When one plain TLS connection began and ended sending `total` bytes to a server running
    `receive_all(socket)`, which answers one byte when it has taken them. The connection is made and
    its handshake done first; `ready()`, when given, is called then, before the clock starts."""
    client_ctx, port, server = tls_server(root, receive_all)
    payload = os.urandom(1 << 16)
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with client_ctx.wrap_socket(raw, server_hostname="localhost") as s:
            if ready is not None:
                ready()
            start = time.perf_counter()
            sent = 0
            while sent < total:
                n = min(len(payload), total - sent)
                s.sendall(payload[:n])
                sent += n
            s.recv(1)
            end = time.perf_counter()
    server.join(10)
    return start, end


def tls_send_seconds(root, total, receive_all):
    """Seconds for one plain TLS connection to send `total` bytes to a server running
    `receive_all(socket)`, which answers one byte when it has taken them."""
    start, end = tls_send_window(root, total, receive_all)
    return end - start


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
    wrapper = []
    on_started = None
    observe_count = False

    def start(self):
        self.count = 0
        self.first_change_at = None
        self.count_seen_at = {}
        self.started_at = None
        # Read from the class at each start, the one place a benchmark sets them.
        self.started_hook = CountingPeer.on_started
        observe = "--observe-count" if CountingPeer.observe_count else "--count-only"
        args = CountingPeer.wrapper + [pp.PEER, self.directory, self.name, "--listen", str(self.port), observe]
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
                    if self.started_hook:
                        self.started_hook(self)
                elif line.startswith("changed: "):
                    self.count = int(line.split()[1])
                    self.count_seen_at.setdefault(self.count, now)
                    if self.count > 0 and self.first_change_at is None:
                        self.first_change_at = now
                self.cond.notify_all()


def insert_bulk(peer, docs, doc_bytes, batch=500, first=0):
    """Documents bulk-<first> .. bulk-<docs - 1>."""
    filler = "x" * max(0, doc_bytes - 40)
    for start in range(first, docs, batch):
        values = ", ".join(f"({{'_id': 'bulk-{i}', 'n': {i}, 'pad': '{filler}'}})"
                           for i in range(start, min(docs, start + batch)))
        peer.send(f"!exec INSERT INTO lines DOCUMENTS {values} ON ID CONFLICT DO UPDATE")
    # The last statement's confirmation tells the inserts are all committed.
    if not peer.wait_line(lambda l: l.startswith("done: INSERT") and f"bulk-{docs - 1}'" in l, 600):
        raise AssertionError(f"the bulk insert did not finish\n{peer.tail()}")


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def latency_samples(sender, receiver, samples):
    """Seconds from each single insert on `sender` until `receiver`'s live query holds it."""
    out = []
    for i in range(samples):
        want = receiver.count + 1
        start = time.perf_counter()
        sender.send(f"latency {i}")
        if not receiver.wait_count(lambda n: n >= want, 60):
            raise AssertionError(f"latency sample {i} did not arrive\n{receiver.tail()}")
        out.append(receiver.count_seen_at.get(want, time.perf_counter()) - start)
    return out


def direct_copy_seconds(copy_program, root, docs, doc_bytes):
    out = subprocess.run([copy_program, f"--dir={os.path.join(root, 'copy')}", f"--docs={docs}",
                          f"--doc-bytes={doc_bytes}"], check=True, capture_output=True, text=True, timeout=3600)
    words = out.stdout.split()
    return float(words[words.index("copy_seconds") + 1])


def goals(a):
    """The goal table of the sync road, every figure beside its baseline from the same run:
    - the latency pair (L to M, both with the live query's coalescing delay at --coalesce-delay-ms): single
      inserts timed to the remote live query, beside loopback TLS round trips;
    - a sender A holding N/10 documents syncs them to an empty C1, then holding N syncs them to an empty C2 (A
      started again on its store after each insert); each timed from the receiver's start of sync to its live
      query holding all of them. The bulk of N is compared
      with the direct copy and raw TLS, its receiver's CPU time (from /proc) divided by N, each side's peak RSS
      (sampled, and the kernel's high-water mark, both reset at the receiver's start) less its RSS then; and the
      two bulks' ratio t(N) / (10 t(N/10)), which is 1 when the cost per document is flat."""
    rows = []
    small = max(1, a.docs // 10)
    with tempfile.TemporaryDirectory(prefix="zelto-sync-goals-") as root:
        key = pp.new_key(root)
        ports = iter(pp.free_ports(6))
        saved = os.environ.get("ZELTO_LIVE_QUERY_COALESCE_DELAY_MS")
        os.environ["ZELTO_LIVE_QUERY_COALESCE_DELAY_MS"] = str(a.coalesce_delay_ms)
        try:
            l_peer = CountingPeer(root, "L", next(ports), key_file=key)
            m_peer = CountingPeer(root, "M", next(ports), connect=[l_peer.port], key_file=key)
        finally:
            if saved is None:
                del os.environ["ZELTO_LIVE_QUERY_COALESCE_DELAY_MS"]
            else:
                os.environ["ZELTO_LIVE_QUERY_COALESCE_DELAY_MS"] = saved
        l_peer.send("seed")
        if not m_peer.wait_count(lambda n: n >= 1, 120):
            raise AssertionError(f"M never received the seed\n{m_peer.tail()}")
        samples = latency_samples(l_peer, m_peer, a.latency_samples)
        m_peer.close()
        l_peer.close()
        rtts = tls_round_trips(root, 1000)
        lat = f"insert to remote live query, coalescing delay {a.coalesce_delay_ms} ms"
        rows.append((f"{lat}, p50", f"{pct(samples, 50) * 1e3:.1f} ms", f"TLS round trip {pct(rtts, 50) * 1e6:.0f} µs",
                     f"{pct(samples, 50) / pct(rtts, 50):.0f}", ""))
        rows.append((f"{lat}, p99", f"{pct(samples, 99) * 1e3:.1f} ms", f"TLS round trip {pct(rtts, 99) * 1e6:.0f} µs",
                     f"{pct(samples, 99) / pct(rtts, 99):.0f}", "p99 <= 3 ms"))

        sender = CountingPeer(root, "A", next(ports), key_file=key)

        def bulk(name, docs, first, sender_wrapper, wrapper, observe_count=False):
            if first < docs:
                insert_bulk(sender, docs, a.doc_bytes, first=first)
            # Started again on the same store: what the inserts left in the process (the statements,
            # the allocator's free lists) is not the sync's.
            sender.close()
            CountingPeer.wrapper, CountingPeer.observe_count = sender_wrapper, observe_count
            try:
                sender.start()
            finally:
                CountingPeer.wrapper = []
            if not sender.wait_count(lambda n: n >= docs, 120):
                raise AssertionError(f"A's live query never held its {docs} documents\n{sender.tail()}")
            peaks = PeakRss()
            sender_before = rss_kib(sender.proc.pid)
            peaks.watch(sender.proc.pid)
            at_start = {}

            def started(peer):
                at_start["rss"] = rss_kib(peer.proc.pid)
                at_start["cpu"] = cpu_seconds(peer.proc.pid)
                peaks.watch(peer.proc.pid)

            CountingPeer.wrapper, CountingPeer.on_started = wrapper, started
            try:
                receiver = CountingPeer(root, name, next(ports), connect=[sender.port], key_file=key)
            finally:
                CountingPeer.wrapper, CountingPeer.on_started, CountingPeer.observe_count = [], None, False
            if not receiver.wait_count(lambda n: n >= docs, 3600):
                raise AssertionError(f"{name} holds {receiver.count} of {docs}\n{receiver.tail()}")
            out = {
                "seconds": receiver.count_seen_at[docs] - receiver.started_at,
                "cpu": cpu_seconds(receiver.proc.pid) - at_start["cpu"],
                "sender_mib": (peaks.peak(sender.proc.pid) - sender_before) / 1024,
                "receiver_mib": (peaks.peak(receiver.proc.pid) - at_start["rss"]) / 1024,
                "receiver_before_mib": at_start["rss"] / 1024,
                "sender_before_mib": sender_before / 1024,
            }
            peaks.stop()
            receiver.close()
            return out

        first = bulk("C1", small, 0, [], [])
        full = bulk("C2", a.docs, small, [], [])
        counted = bulk("C3", a.docs, a.docs, a.wrap_sender.split() if a.wrap_sender else [],
                       a.wrap_receiver.split() if a.wrap_receiver else [], observe_count=True)
        sender.close()
        copy_s = direct_copy_seconds(a.goals, root, a.docs, a.doc_bytes)
        tls_s = tls_bulk_seconds(root, a.docs * a.doc_bytes)

    sync_s = full["seconds"]
    case = f"bulk sync of {a.docs} documents of {a.doc_bytes} B, A to an empty B"
    rows.insert(0, (case, f"{sync_s:.2f} s", f"direct copy between two stores: {copy_s:.2f} s",
                    f"{sync_s / copy_s:.1f}", "<= 2"))
    rows.insert(1, ("the same bulk sync", f"{a.docs / sync_s:.0f} documents/s", f"raw TLS, same bytes: {tls_s:.3f} s",
                    f"{sync_s / tls_s:.0f}", "<= 15, >= 50,000 documents/s"))
    rows.insert(2, ("receiver CPU per document in that sync", f"{full['cpu'] / a.docs * 1e6:.0f} µs", "", "",
                    "<= 20 µs"))
    for side in ("sender", "receiver"):
        rows.append((f"peak RSS of the {side} during the bulk (peers observing the count)",
                     f"+{counted[side + '_mib']:.0f} MiB", f"before: {counted[side + '_before_mib']:.0f} MiB", "",
                     "<= +64 MiB"))
    for side in ("sender", "receiver"):
        rows.append((f"peak RSS of the {side} during the bulk (peers observing every document)",
                     f"+{full[side + '_mib']:.0f} MiB", f"before: {full[side + '_before_mib']:.0f} MiB", "", ""))
    rows.append((f"{a.docs} documents, A to B", f"{sync_s:.2f} s",
                 f"10 x {small} documents: 10 x {first['seconds']:.2f} s", f"{sync_s / (10 * first['seconds']):.2f}",
                 "<= 1.2"))
    print("| case | ours | baseline in the same run | ratio | goal |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


def memory(a):
    """One bulk of N from A to an empty B, each side's memory sampled during the run (see --memory)."""
    with tempfile.TemporaryDirectory(prefix="zelto-sync-memory-") as root:
        key = pp.new_key(root)
        port_a, port_b = pp.free_ports(2)
        sender = CountingPeer(root, "A", port_a, key_file=key)
        insert_bulk(sender, a.docs, a.doc_bytes)
        # Started again on the same store: what the inserts left in the process is not the sync's.
        sender.close()
        CountingPeer.observe_count = not a.observe_every
        CountingPeer.wrapper = a.wrap_sender.split() if a.wrap_sender else []
        try:
            sender.start()
        finally:
            CountingPeer.wrapper = []
        if not sender.wait_count(lambda n: n >= a.docs, 300):
            raise AssertionError(f"A's live query never held its {a.docs} documents\n{sender.tail()}")
        time.sleep(1)
        peaks = PeakRss()
        base = {"A": rss_parts_kib(sender.proc.pid)}
        peaks.watch(sender.proc.pid)

        def started(peer):
            base["B"] = rss_parts_kib(peer.proc.pid)
            peaks.watch(peer.proc.pid)

        CountingPeer.wrapper = a.wrap_receiver.split() if a.wrap_receiver else []
        CountingPeer.on_started = started
        try:
            receiver = CountingPeer(root, "B", port_b, connect=[port_a], key_file=key)
        finally:
            CountingPeer.wrapper, CountingPeer.on_started, CountingPeer.observe_count = [], None, False
        pids = {"A": sender.proc.pid, "B": receiver.proc.pid}
        print("seconds  B holds  " + "  ".join(f"{side} rss / anon / file (MiB, less before)" for side in pids))
        deadline = time.monotonic() + 3600
        while receiver.count < a.docs:
            if time.monotonic() > deadline:
                raise AssertionError(f"B holds {receiver.count} of {a.docs}\n{receiver.tail()}")
            receiver.wait_count(lambda n: n >= a.docs, a.sample_ms / 1000)
            cols = []
            for side, pid in pids.items():
                now = rss_parts_kib(pid)
                cols.append(" / ".join(f"{(now[k] - base[side][k]) / 1024:+7.1f}" for k in ("rss", "anon", "file")))
            print(f"{time.perf_counter() - receiver.started_at:7.1f}  {receiver.count:7d}  " + "  ".join(cols),
                  flush=True)
        seconds = receiver.count_seen_at[a.docs] - receiver.started_at
        print(f"bulk of {a.docs} documents of {a.doc_bytes} B in {seconds:.1f} s "
              f"({'observing every document' if a.observe_every else 'observing the count'})")
        over = []
        for side, pid in pids.items():
            growth = (peaks.peak(pid) - base[side]['rss']) / 1024
            print(f"peak RSS growth of {side}: +{growth:.1f} MiB (before: {base[side]['rss'] / 1024:.1f} MiB)")
            if a.max_growth_mib is not None and growth > a.max_growth_mib:
                over.append(f"{side} +{growth:.1f} MiB")
        peaks.stop()
        receiver.close()
        sender.close()
        if over:
            sys.exit(f"peak RSS growth above +{a.max_growth_mib} MiB: {', '.join(over)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("peer")
    ap.add_argument("--goals", metavar="PATH_TO_sync_goals_copy")
    ap.add_argument("--docs", type=int, default=None)
    ap.add_argument("--doc-bytes", type=int, default=1024)
    ap.add_argument("--latency-samples", type=int, default=50)
    ap.add_argument("--hub-peers", type=int, default=4)
    ap.add_argument("--coalesce-delay-ms", type=int, default=0)
    ap.add_argument("--wrap-sender")
    ap.add_argument("--wrap-receiver")
    ap.add_argument("--memory", action="store_true")
    ap.add_argument("--observe-every", action="store_true")
    ap.add_argument("--sample-ms", type=int, default=1000)
    ap.add_argument("--max-growth-mib", type=float, default=None)
    a = ap.parse_args()
    pp.PEER = a.peer
    if a.memory:
        a.docs = a.docs or 1_000_000
        memory(a)
        return
    if a.goals:
        a.docs = a.docs or 10_000
        goals(a)
        return
    a.docs = a.docs or 100_000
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
        samples = latency_samples(sender, receiver, a.latency_samples)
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
