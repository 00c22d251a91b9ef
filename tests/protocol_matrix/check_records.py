#!/usr/bin/python3
# The record-version gates of update files as they went over the wire, read with python3-cbor2
# (and the Snappy unframing of tests/sync_updates/records.py) rather than with our reader.
# Arguments: the record version (8 to 14), the bytes of the hash record that closes each file,
# then the files. Every file must carry the header of its record version; every record must be
# the bare "n" or a one-entry map under a letter of that version with the payload that version
# writes. Prints one JSON object: how many records each letter had, the NoOps, the files; exits
# non-zero naming the first violation.
import io
import json
import os
import sys

import cbor2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sync_updates"))
from records import unframe  # noqa: E402

SEMANTIC_TAG = {8: 84, 9: 85, 10: 92, 11: 95, 12: 98, 13: 99, 14: 100}
# The letters each version writes ("h" is read by 8 and 9 but never written).
LETTERS = {8: "pesdbar", 9: "pesdbar", 10: "puesdbarz", 11: "mesdbarz", 12: "mesdbarpquz", 13: "mesdbarpquz",
           14: "mefsdbarpquzt"}
UNSIGNED = {8: "pe", 9: "pe", 10: "pez", 11: "mez", 12: "mezpu", 13: "mezpu", 14: "mezpu"}
PAIRS = "arq"
SIMPLE_DIFF_TAGS = {52, 53, 71, 72}
CONTAINER_DIFF_TAG = 75


class Violation(Exception):
    pass


def bev64(data, pos):
    first = data[pos]
    if first & 1:
        return first >> 1, pos + 1
    n = (first & -first).bit_length() - 1
    if first >> (n + 1):
        raise Violation("BEV64 form this checker does not read")
    return int.from_bytes(data[pos + 1:pos + 1 + n], "little"), pos + 1 + n


def header(data):
    tags, pos = [], 0
    while True:
        v, pos = bev64(data, pos)
        tags.append(v >> 1)
        if not v & 1:
            break
        if len(tags) > 8:
            raise Violation("too many tags")
    length, pos = bev64(data, pos)
    return tags, length, pos


def first_tag(tlv):
    v, _ = bev64(tlv, 0)
    return v >> 1


def check_record(version, item, counts):
    if item == "n":
        counts["n"] = counts.get("n", 0) + 1
        return
    if not isinstance(item, dict) or len(item) != 1:
        raise Violation("not a one-entry map: %r" % (item,))
    (key, value), = item.items()
    if not isinstance(key, str) or len(key) != 1 or key not in LETTERS[version]:
        raise Violation("key %r is no letter of record version %d" % (key, version))
    counts[key] = counts.get(key, 0) + 1
    if key in UNSIGNED[version]:
        if not isinstance(value, int) or value < 0:
            raise Violation("%s takes an unsigned integer, got %r" % (key, value))
    elif key == "u":  # version 10: the assumed subscriptions hash, one unsigned integer per byte
        if not isinstance(value, list) or not all(isinstance(b, int) and 0 <= b < 256 for b in value):
            raise Violation("u of version 10 is an array of bytes, got %r" % (value,))
    elif key in "sd":
        if not isinstance(value, list) or len(value) != 3 or not isinstance(value[0], str) \
                or not isinstance(value[1], bytes):
            raise Violation("%s takes [collection, id, ...], got %r" % (key, value))
        if key == "d":
            if not isinstance(value[2], bytes):
                raise Violation("a diff travels as a byte string")
            tag = first_tag(value[2])
            if version == 8 and tag not in SIMPLE_DIFF_TAGS:
                raise Violation("version 8 writes the simple diff TLV, got tag %d" % tag)
            if version > 8 and tag != CONTAINER_DIFF_TAG:
                raise Violation("version %d writes the container diff TLV, got tag %d" % (version, tag))
    elif key in PAIRS:
        if not isinstance(value, list) or len(value) != 2 or not isinstance(value[0], str) \
                or not isinstance(value[1], bytes):
            raise Violation("%s takes [collection, id], got %r" % (key, value))
    elif key == "b":
        if not isinstance(value, dict) or "e" not in value:
            raise Violation("b takes a query set, got %r" % (value,))
        # Version 2 of the query set (records 8 to 12) carries its form version; version 3 does
        # not, and wraps each query in its statement envelope.
        if version <= 12 and value.get("v") != 1:
            raise Violation("record version %d carries the version-2 query set" % version)
        if version >= 13:
            if "v" in value:
                raise Violation("record version %d carries the version-3 query set" % version)
            for queries in value.get("q", {}).values():
                for q in queries:
                    if not isinstance(q, dict) or len(q) != 1 or list(q)[0] not in ("0", "1"):
                        raise Violation("a version-3 query is an envelope, got %r" % (q,))


def main():
    version, trailer = int(sys.argv[1]), int(sys.argv[2])
    counts, files = {}, 0
    for path in sys.argv[3:]:
        with open(path, "rb") as f:
            data = f.read()
        try:
            tags, length, pos = header(data)
            if tags[0] != SEMANTIC_TAG[version]:
                raise Violation("semantic tag %d, not %d" % (tags[0], SEMANTIC_TAG[version]))
            if tags[1:] not in ([9, 4], [9, 12]) or length != 0:
                raise Violation("type tags %r, length %d" % (tags[1:], length))
            body = data[pos:len(data) - trailer]
            if tags[2] == 4:
                body = unframe(body)
            stream = io.BytesIO(body)
            decoder = cbor2.CBORDecoder(stream)
            for _ in range(1_000_000):
                if stream.tell() >= len(body):
                    break
                check_record(version, decoder.decode(), counts)
        except (Violation, ValueError, cbor2.CBORDecodeError) as e:
            print("%s: %s" % (os.path.basename(path), e), file=sys.stderr)
            sys.exit(1)
        files += 1
    print(json.dumps({"files": files, "counts": counts}))


if __name__ == "__main__":
    main()
