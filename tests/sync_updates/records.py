#!/usr/bin/python3
# The records of an update file, read with python3-cbor2 (and python3-snappy's block
# decompression for a framed body) rather than with the reader under test. Arguments: the file, the offset where the records
# start (after the TLV header), the offset where they end (before the hash record), and 1 when
# the body is Snappy-framed. Prints one JSON line per record: every text string it holds and
# every byte string as hex, so a test can tell which collections and documents a file names.
import io
import json
import sys

import cbor2
import snappy


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def unframe(body):
    # The framing format read here chunk by chunk: the module's own stream reader fails on this
    # interpreter. Every data chunk's masked CRC-32C is checked.
    out, pos = bytearray(), 0
    while pos < len(body):
        kind, length = body[pos], int.from_bytes(body[pos + 1:pos + 4], "little")
        chunk = body[pos + 4:pos + 4 + length]
        if len(chunk) != length:
            raise ValueError("truncated chunk")
        pos += 4 + length
        if kind == 0xFF:
            if chunk != b"sNaPpY":
                raise ValueError("bad stream identifier")
            continue
        if kind not in (0x00, 0x01):
            if kind < 0x80:
                raise ValueError("reserved unskippable chunk")
            continue
        data = snappy.uncompress(chunk[4:]) if kind == 0x00 else chunk[4:]
        crc = crc32c(data)
        masked = (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF
        if masked != int.from_bytes(chunk[:4], "little"):
            raise ValueError("chunk checksum mismatch")
        out += data
    return bytes(out)


def walk(item, texts, blobs, depth=0):
    if depth > 64:
        raise ValueError("record nested too deeply")
    if isinstance(item, str):
        texts.append(item)
    elif isinstance(item, (bytes, bytearray)):
        blobs.append(bytes(item).hex())
    elif isinstance(item, dict):
        for k, v in item.items():
            walk(k, texts, blobs, depth + 1)
            walk(v, texts, blobs, depth + 1)
    elif isinstance(item, (list, tuple)):
        for v in item:
            walk(v, texts, blobs, depth + 1)
    elif isinstance(item, cbor2.CBORTag):
        walk(item.value, texts, blobs, depth + 1)


def main():
    path, start, end, framed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
    with open(path, "rb") as f:
        body = f.read()[start:end]
    if framed:
        body = unframe(body)
    stream = io.BytesIO(body)
    decoder = cbor2.CBORDecoder(stream)
    count = 0
    while stream.tell() < len(body) and count < 1_000_000:
        texts, blobs = [], []
        walk(decoder.decode(), texts, blobs)
        print(json.dumps({"texts": texts, "blobs": blobs}))
        count += 1


if __name__ == "__main__":
    main()
