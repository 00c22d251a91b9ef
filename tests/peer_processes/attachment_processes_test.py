#!/usr/bin/python3
"""Attachments between Lume Peers in separate processes: the example sync peer run twice on one machine,
connected over loopback TCP, one attaching files ("!attach PATH") and the other fetching every attachment its
documents link. Every wait is bounded.

    attachment_processes_test.py PATH_TO_zelto_sync_peer [--sizes BYTES,BYTES,...] [CASE ...]

--sizes: the sizes of the files moved (default 1 MiB and 64 MiB); the last, largest one is the one B is killed
during and the one moved between encrypted stores.
"""
import hashlib
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_processes_test as pp  # noqa: E402  (the process driver of the other peer cases)

SIZES = [1 << 20, 64 << 20]
# How long a file may take to arrive: a sanitized build on a loaded 2-core machine moves a few MB/s.
ARRIVAL_S = 300


def make_file(root, name, size, seed):
    """A file of `size` bytes that differs from every other file of the run, and its SHA-256."""
    path = os.path.join(root, name)
    digest = hashlib.sha256()
    # Random bytes, as a photo or a video would be: nothing on the way can compress them. A MiB
    # repeats only a MiB later, beyond the reach of the channel's compression.
    block = random.Random(seed).randbytes(1 << 20)
    with open(path, "wb") as f:
        left, n = size, 0
        while left > 0:
            # Each MiB starts with its own number, so no two MiB of a file are the same.
            chunk = (n.to_bytes(8, "little") + block[8:])[:left]
            f.write(chunk)
            digest.update(chunk)
            left -= len(chunk)
            n += 1
    return path, digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def attach(peer, path, seconds=ARRIVAL_S):
    """Attaches the file on `peer`; the attachment's id text."""
    before = len(lines_of(peer, "attached "))
    peer.send(f"!attach {path}")
    if not peer._wait_for(lambda: len(lines_of(peer, "attached ")) > before, seconds):
        raise AssertionError(f"{peer.name} did not attach {path}\n{peer.tail()}")
    return lines_of(peer, "attached ")[before].split()[1]


def lines_of(peer, prefix):
    with peer.cond:
        return [l for l in peer.lines if l.startswith(prefix)]


def completed_path(peer, att_id, seconds=ARRIVAL_S):
    """The path of the completed file once `peer` prints it, or an AssertionError."""
    prefix = f"attachment {att_id} complete "
    if not peer.wait_line(lambda l: l.startswith(prefix), seconds):
        raise AssertionError(f"{peer.name}: attachment {att_id} not complete within {seconds} s\n{peer.tail()}")
    return lines_of(peer, prefix)[-1][len(prefix):]


def stored_path(peer, att_id):
    """Where the peer's store keeps the attachment's file: one directory per 6-character id prefix."""
    return os.path.join(peer.directory, "zelto_attachments", att_id[:6], att_id)


def new_passphrase(root, name):
    path = os.path.join(root, f"{name}.pass")
    old = os.umask(0o077)
    try:
        with open(path, "w") as f:
            f.write(f"the passphrase of {name}\n")
    finally:
        os.umask(old)
    return path


def pair(root, extra_a=(), extra_b=()):
    key = pp.new_key(root)
    port_a, port_b = pp.free_ports(2)
    a = pp.Peer(root, "A", port_a, key_file=key, extra=extra_a)
    b = pp.Peer(root, "B", port_b, connect=[port_a], key_file=key, extra=extra_b)
    return a, b


def sender_with_clients(root, name, port, key, clients, extra=()):
    """A peer whose listener takes `clients` peers as its clients (more than its default)."""
    saved = os.environ.get("ZELTO_MESH_CHOOSER_MAX_WLAN_CLIENTS")
    os.environ["ZELTO_MESH_CHOOSER_MAX_WLAN_CLIENTS"] = str(clients)
    try:
        return pp.Peer(root, name, port, key_file=key, extra=extra)
    finally:
        if saved is None:
            del os.environ["ZELTO_MESH_CHOOSER_MAX_WLAN_CLIENTS"]
        else:
            os.environ["ZELTO_MESH_CHOOSER_MAX_WLAN_CLIENTS"] = saved


def case_many_receivers(root):
    """Receivers that all fetch one attachment from one sender at once each get all of it. Their first
    asks race the host's own request for the file and the recording of the document's links; a receiver
    that lost either race once stayed idle for good."""
    n = 6
    key = pp.new_key(root)
    ports = pp.free_ports(n + 1)
    peers = [sender_with_clients(root, "A", ports[0], key, n)]
    try:
        for i in range(n):
            peers.append(pp.Peer(root, f"B{i}", ports[i + 1], connect=[ports[0]], key_file=key))
        path, digest = make_file(root, "shared.bin", SIZES[0], "many-receivers")
        att_id = attach(peers[0], path)
        for b in peers[1:]:
            if sha256_of(completed_path(b, att_id)) != digest:
                raise AssertionError(f"{b.name}'s copy of the file differs from it")
    finally:
        for p in peers:
            p.close()


def case_moves(root):
    """Files of every size attached on A arrive whole on B, which reports progress on the way; A's own
    documents' attachments are complete at once."""
    a, b = pair(root)
    try:
        files = [make_file(root, f"f{i}.bin", size, f"moves-{i}") for i, size in enumerate(SIZES)]
        ids = [attach(a, path) for path, _ in files]
        for att_id, (path, digest) in zip(ids, files):
            got = completed_path(b, att_id)
            if sha256_of(got) != digest:
                raise AssertionError(f"B's copy of {path} differs from it")
            if sha256_of(completed_path(a, att_id)) != digest:
                raise AssertionError(f"A's copy of {path} differs from it")
        # The largest file arrives in many chunks: B saw it growing.
        progress = lines_of(b, f"attachment {ids[-1]} progress ")
        if SIZES[-1] > (4 << 20) and not progress:
            raise AssertionError(f"B reported no progress for the largest file\n{b.tail()}")
        for line in progress:
            done, total = map(int, line.split()[-1].split("/"))
            if not 0 <= done <= total == SIZES[-1]:
                raise AssertionError(f"a progress line out of range: {line}")
    finally:
        a.close()
        b.close()


def stored_digests(peer):
    """The SHA-256 of every file of the peer's attachments directory."""
    top = os.path.join(peer.directory, "zelto_attachments")
    return {sha256_of(os.path.join(d, f)) for d, _, names in os.walk(top) for f in names}


def case_encrypted(root):
    """Between encrypted stores the files arrive as well (the receiver checks each against its id before it
    calls it complete), and no file either store keeps on disk holds the content: each peer names no path
    for a completed attachment but says that it is kept encrypted, with the length it read back."""
    a, b = pair(root, ["--passphrase-file", new_passphrase(root, "A")], ["--passphrase-file", new_passphrase(root, "B")])
    try:
        sizes = (SIZES[0], SIZES[-1])
        files = [make_file(root, f"e{i}.bin", size, f"encrypted-{i}") for i, size in enumerate(sizes)]
        for (path, _), size in zip(files, sizes):
            att_id = attach(a, path)
            want = f"(kept encrypted: {size} bytes read through zelto_get_complete_attachment_data)"
            for peer in (b, a):
                if (said := completed_path(peer, att_id)) != want:
                    raise AssertionError(f"{peer.name} says of the completed {path}: {said}")
        for peer in (a, b):
            if stored_digests(peer) & {digest for _, digest in files}:
                raise AssertionError(f"{peer.name} keeps an attachment unencrypted")
    finally:
        a.close()
        b.close()


def case_kill_and_restart(root):
    """B is killed while the largest file streams in; restarted on its directory, it finishes it and the
    file attached while it was down."""
    a, b = pair(root)
    try:
        big, big_digest = make_file(root, "big.bin", SIZES[-1], "kill-big")
        small, small_digest = make_file(root, "small.bin", SIZES[0], "kill-small")
        big_id = attach(a, big)
        if not b.wait_line(lambda l: l.startswith(f"attachment {big_id} progress "), ARRIVAL_S):
            raise AssertionError(f"B never started on the big file\n{b.tail()}")
        b.kill()
        if lines_of(b, f"attachment {big_id} complete "):
            raise AssertionError("B completed the big file before it was killed: make it bigger")
        # Queued while B is down: B learns of it only after its restart.
        small_id = attach(a, small)
        b.start()
        for att_id, digest in ((big_id, big_digest), (small_id, small_digest)):
            if sha256_of(completed_path(b, att_id)) != digest:
                raise AssertionError(f"B's copy of {att_id} after the restart differs from the file")
    finally:
        a.close()
        b.close()


def case_corrupt_source(root):
    """A's stored copy has one byte changed: B refuses what it received ("Corrupt attachment") and
    completes nothing; once A's copy is mended and the document changes, B fetches it whole."""
    key = pp.new_key(root)
    port_a, port_b = pp.free_ports(2)
    a = pp.Peer(root, "A", port_a, key_file=key)
    b = None
    try:
        path, digest = make_file(root, "c.bin", SIZES[0], "corrupt")
        att_id = attach(a, path)
        stored = stored_path(a, att_id)
        with open(stored, "r+b") as f:
            f.seek(SIZES[0] // 2)
            byte = f.read(1)
            f.seek(SIZES[0] // 2)
            f.write(bytes([byte[0] ^ 0xFF]))
        b = pp.Peer(root, "B", port_b, connect=[port_a], key_file=key)
        if not b.wait_log(lambda l: "Corrupt attachment" in l, ARRIVAL_S):
            raise AssertionError(f"B did not report the corrupt attachment\n{b.tail()}")
        if lines_of(b, f"attachment {att_id} complete "):
            raise AssertionError("B completed a corrupt attachment")
        with open(stored, "r+b") as f:
            f.seek(SIZES[0] // 2)
            f.write(byte)
        a.send("!exec UPDATE lines SET text = 'mended' WHERE _id = 'A-1'")
        if sha256_of(completed_path(b, att_id)) != digest:
            raise AssertionError("B's copy after the mend differs from the file")
    finally:
        a.close()
        if b is not None:
            b.close()


CASES = {
    "moves": case_moves,
    "encrypted": case_encrypted,
    "kill_and_restart": case_kill_and_restart,
    "corrupt_source": case_corrupt_source,
    "many_receivers": case_many_receivers,
}


def main():
    global SIZES
    args = sys.argv[1:]
    sizes = pp.take_option(args, "--sizes")
    if sizes is not None:
        SIZES = sorted(int(s) for s in sizes.split(","))
    pp.run_cases(CASES, args, "zelto-attachments")


if __name__ == "__main__":
    main()
