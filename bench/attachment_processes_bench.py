#!/usr/bin/python3
"""Attachment transfer between Lume Peers in separate processes, beside plain TLS on the same loopback link in
the same run.

    attachment_processes_bench.py PATH_TO_zelto_sync_peer [--size BYTES] [--multi-size BYTES] [--peers N,N,...]

Reports, each beside its baseline and as a ratio (baseline time / our time: 1.0 is as fast as plain TLS):
  - one attachment of --size bytes (default 1 GiB) fetched by one peer from another, plain and encrypted
    stores, timed from the sender's document linking it to the receiver's completed, checked file, beside
    plain TLS (Python's ssl over loopback, one connection) moving the same bytes, and beside plain TLS
    moving them into a file that the receiver syncs to the disk (the receiving peer's work without it);
  - for each N of --peers (default 10,20; 1 is the row above) N receivers fetching one attachment of
    --multi-size bytes (default 64 MiB) from one sender at once, beside N plain TLS connections, each in a
    process of its own, moving the same bytes at once (timed from the first one's start to the last
    one's end, each set up beforehand), and beside them moving the bytes into files as above.
Each row also gives the CPU time the receivers spent per GiB received, which falls with the receiving
side's work per byte and depends less than the times on what else loads the machine, and how often
their threads waited (voluntary context switches) per MiB, which counts the wakes that work cost; then
the same two figures of the sender, per GiB and MiB it sent to all of them (one process serves every
receiver of a row, so its work per byte bounds the rows of many peers).
Run it on an optimised build (scripts/demo builds one in build/demo). The machine is shared: compare ratios.
"""
import argparse
import multiprocessing
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peer_processes"))
import peer_processes_test as pp  # noqa: E402  (the process driver of the tests)
import attachment_processes_test as at  # noqa: E402
import peer_processes_bench as ppb  # noqa: E402  (the plain TLS baseline)

WAIT_S = 1800


def received_path(root):
    """Where a disk_receiver in `root` writes what it takes."""
    return os.path.join(root, "tls-received.bin")


def disk_receiver(root, total):
    """A server's side of a bulk transfer that writes the `total` bytes into the file at
    received_path(root) and syncs it to the disk before it answers one byte: the work a receiving peer
    does, without the peer."""
    path = received_path(root)

    def receive_all(s):
        got = 0
        with open(path, "wb") as f:
            while got < total:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                f.write(chunk)
                got += len(chunk)
            f.flush()
            os.fsync(f.fileno())
        s.sendall(b"k")

    return receive_all


def tls_to_disk_seconds(root, total):
    """Plain TLS moving `total` bytes as tls_bulk_seconds does, into a file of a disk_receiver."""
    elapsed = ppb.tls_send_seconds(root, total, disk_receiver(root, total))
    os.unlink(received_path(root))
    return elapsed


def tls_window(root, total, to_disk, barrier, results):
    """One plain TLS connection of a process of its own, moving `total` bytes once every connection
    of the row is made, into a file of a disk_receiver when `to_disk`: when it began and ended, on the
    clock all processes share, or None when it failed (which breaks the barrier, so that the others
    fail too instead of waiting)."""
    try:
        receive_all = disk_receiver(root, total) if to_disk else ppb.bulk_receiver(total)
        results.put(ppb.tls_send_window(root, total, receive_all, lambda: barrier.wait(WAIT_S)))
    except BaseException:
        barrier.abort()
        results.put(None)
        raise


def parallel_tls_seconds(root, total, n, to_disk=False):
    """The wall time of n plain TLS connections moving `total` bytes each (into files when `to_disk`),
    at once, from the first one's start to the last one's end. Setting them up (keys, certificates,
    handshakes) is left out, as the peers' connections are made before their clock starts."""
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(n)
    results = ctx.Queue()
    procs = []
    for i in range(n):
        d = os.path.join(root, f"tls{i}")
        os.makedirs(d, exist_ok=True)
        procs.append(ctx.Process(target=tls_window, args=(d, total, to_disk, barrier, results)))
    for p in procs:
        p.start()
    try:
        windows = [results.get(timeout=WAIT_S) for _ in procs]
    finally:
        for p in procs:
            p.join(10)
    if None in windows:
        raise AssertionError("a plain TLS connection of the baseline failed")
    return max(end for _, end in windows) - min(start for start, _ in windows)


def cpu_and_switches(peers):
    """The CPU time (user and system) the processes of `peers` have used so far, and how often their
    threads gave up the CPU to wait: each wake of a parked worker costs one."""
    ticks = 0
    switches = 0
    for p in peers:
        with open(f"/proc/{p.proc.pid}/stat") as f:
            # The command name, in parentheses, may hold spaces: the fields count from its end.
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
        for task in os.listdir(f"/proc/{p.proc.pid}/task"):
            try:
                with open(f"/proc/{p.proc.pid}/task/{task}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            switches += int(line.split()[1])
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
    return ticks / os.sysconf("SC_CLK_TCK"), switches


def transfer_seconds(root, size, receivers, encrypted):
    """Seconds from the sender linking a new attachment of `size` bytes to the last of `receivers` peers
    holding it, checked; the CPU seconds the receivers spent meanwhile and their waits; and the same two
    of the sender."""
    key = pp.new_key(root)
    ports = pp.free_ports(receivers + 1)

    def extra(name):
        return ["--passphrase-file", at.new_passphrase(root, name)] if encrypted else []

    # The sender takes every receiver as a client of its listener: more than the default number of them.
    saved = os.environ.get("ZELTO_MESH_CHOOSER_MAX_WLAN_CLIENTS")
    os.environ["ZELTO_MESH_CHOOSER_MAX_WLAN_CLIENTS"] = str(max(4, receivers))
    try:
        a = pp.Peer(root, "A", ports[0], key_file=key, extra=extra("A"))
    finally:
        if saved is None:
            del os.environ["ZELTO_MESH_CHOOSER_MAX_WLAN_CLIENTS"]
        else:
            os.environ["ZELTO_MESH_CHOOSER_MAX_WLAN_CLIENTS"] = saved
    bs = []
    try:
        for i in range(receivers):
            bs.append(pp.Peer(root, f"B{i}", ports[i + 1], connect=[ports[0]], key_file=key, extra=extra(f"B{i}")))
        # Every receiver connected and replicating before the clock starts.
        a.send("hello")
        for b in bs:
            if not b.wait(pp.has("A-1"), WAIT_S):
                raise AssertionError(f"{b.name} never saw A's first document\n{b.tail()}")
        path, digest = at.make_file(root, "payload.bin", size, f"bench-{receivers}-{encrypted}")
        # The bench's own file reaches the disk before the clock starts, or its writeback would
        # compete with the receivers' writes. It must happen before the attachment exists: the
        # receivers fetch as soon as its document reaches them, and a sync after that let a plain
        # store's transfer run for a second or two before the clock started (an encrypted one
        # waited for the sync), so it timed neither fairly.
        os.sync()
        att_id = at.attach(a, path, WAIT_S)
        start = time.perf_counter()
        cpu_start, switches_start = cpu_and_switches(bs)
        sender_start = cpu_and_switches([a])
        for b in bs:
            at.completed_path(b, att_id, WAIT_S)
        elapsed = time.perf_counter() - start
        cpu_end, switches_end = cpu_and_switches(bs)
        sender_end = cpu_and_switches([a])
        if not encrypted:
            for b in bs:
                if at.sha256_of(at.completed_path(b, att_id, 1)) != digest:
                    raise AssertionError(f"{b.name}'s copy differs from the file")
        sender = (sender_end[0] - sender_start[0], sender_end[1] - sender_start[1])
        return elapsed, cpu_end - cpu_start, switches_end - switches_start, sender
    finally:
        for p in [a] + bs:
            p.close()


def row(name, timed, base, size, disk=None):
    ours, cpu, switches, (sender_cpu, sender_switches) = timed
    mib = size / (1 << 20)
    line = (f"{name:<44} {ours:8.2f} s {mib / ours:8.1f} MiB/s | plain TLS {base:7.2f} s {mib / base:8.1f} MiB/s"
            f" | ratio {base / ours:5.2f} | receivers' CPU {cpu / (mib / 1024):6.2f} s/GiB,"
            f" waits {switches / mib:7.1f}/MiB | sender's CPU {sender_cpu / (mib / 1024):6.2f} s/GiB,"
            f" waits {sender_switches / mib:7.1f}/MiB")
    if disk is not None:
        line += f" | TLS to disk {disk:7.2f} s {mib / disk:8.1f} MiB/s | ratio {disk / ours:5.2f}"
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("peer")
    parser.add_argument("--size", type=int, default=1 << 30)
    parser.add_argument("--multi-size", type=int, default=64 << 20)
    parser.add_argument("--peers", default="10,20")
    a = parser.parse_args()
    pp.PEER = a.peer
    with tempfile.TemporaryDirectory(prefix="zelto-attachment-bench-") as root:
        base = ppb.tls_bulk_seconds(root, a.size)
        disk = tls_to_disk_seconds(root, a.size)
        for encrypted in (False, True):
            with tempfile.TemporaryDirectory(dir=root) as d:
                ours = transfer_seconds(d, a.size, 1, encrypted)
            row(f"1 peer, {a.size >> 20} MiB, {'encrypted' if encrypted else 'plain'}", ours, base, a.size, disk)
        for n in [int(x) for x in a.peers.split(",") if x]:
            with tempfile.TemporaryDirectory(dir=root) as d:
                base_n = parallel_tls_seconds(d, a.multi_size, n)
            with tempfile.TemporaryDirectory(dir=root) as d:
                disk_n = parallel_tls_seconds(d, a.multi_size, n, to_disk=True)
            with tempfile.TemporaryDirectory(dir=root) as d:
                ours = transfer_seconds(d, a.multi_size, n, False)
            row(f"{n} peers at once, {a.multi_size >> 20} MiB each, plain", ours, base_n, a.multi_size * n, disk_n)


if __name__ == "__main__":
    main()
