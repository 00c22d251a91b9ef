#!/usr/bin/python3
"""Remote queries between processes: the example sync peer is the device, and a requester of the test's own
(remote_query_requester.cc) asks it over the device's sync WebSockets on loopback, holding the wildcard app
identity of a server-side peer, or an identity of the device's own application, which the device refuses.
Both run in the offline playground. Every wait is bounded.

    remote_query_processes_test.py PATH_TO_zelto_sync_peer PATH_TO_zelto_remote_query_requester [CASE ...]
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_processes_test as pp  # noqa: E402  (the process driver of the other peer cases)

REQUESTER = None
# The requester opens an instance, connects, asks and closes: seconds, but a sanitized build on a loaded
# machine is slow.
REQUESTER_S = 180


def ask(port, statements, app_id=None):
    """What the device answered to each statement, in order (each a dict)."""
    args = [REQUESTER, "--connect", f"ws://127.0.0.1:{port}"]
    if app_id:
        args += ["--app-id", app_id]
    done = subprocess.run(args + statements, capture_output=True, text=True, timeout=REQUESTER_S)
    if done.returncode != 0:
        raise AssertionError(f"the requester exited with {done.returncode}: {done.stdout}\n{done.stderr[-4000:]}")
    lines = done.stdout.splitlines()
    if len(lines) != len(statements):
        raise AssertionError(f"{len(statements)} statements, {len(lines)} answers: {done.stdout}")
    return [json.loads(line) for line in lines]


def case_rows_and_refusal(root):
    port, http = pp.free_ports(2)
    device = pp.Peer(root, "device", port, extra=["--http-listen", str(http)])
    try:
        for text in ("alpha", "beta", "gamma"):
            device.send(text)
        if not device.wait(lambda docs: len(docs) == 3):
            raise AssertionError(f"the device did not write its documents: {device.tail()}")
        rows, = ask(http, ["SELECT * FROM lines ORDER BY _id"])
        # The device's own reading of the collection, as its live query printed it.
        mine = [device.docs[k] for k in sorted(device.docs)]
        if rows.get("rows") != mine:
            raise AssertionError(f"the requester read {rows}, the device holds {mine}")
        refused, = ask(http, ["SELECT * FROM lines"], app_id="sync-peer.example")
        if refused.get("code") != "p":
            raise AssertionError(f"a requester of the device's own app got {refused}")
    finally:
        device.close()


CASES = {"rows_and_refusal": case_rows_and_refusal}


def main():
    global REQUESTER
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit("usage: PATH_TO_zelto_sync_peer PATH_TO_zelto_remote_query_requester [CASE ...]")
    REQUESTER = args.pop(1)
    pp.run_cases(CASES, args, "zelto-remote-query")


if __name__ == "__main__":
    main()
