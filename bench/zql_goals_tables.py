#!/usr/bin/env python3
"""Where the bytes of the goal table's stores go, b-tree by b-tree.

    bench/zql_goals_tables.py DIR [DIR ...]

Each DIR is a store that `zql_goals --keep` left in place (its "ours" or "sqlite" directory), or any
directory of SQLite files. Every SQLite file under it is copied with its WAL into a temporary directory
and read there with the sqlite3 tool's dbstat table, so that the store itself is never opened. The
table gives, per file, each b-tree's pages and bytes with its payload, grouped by what the b-tree
holds, the free pages, and the bytes of every other file (a WAL, a shared-memory index) as they
stand. Only plain files can be read so: an encrypted one is listed by its size alone.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HEADER = b"SQLite format 3\x00"


def kind_of(name):
    """What a b-tree of one of our stores holds, from its name."""
    rules = [
        (r"^coll_[0-9a-f]*$", "documents"),
        (r"^sqlite_autoindex_coll_[0-9a-f]*_1$", "documents: primary key index"),
        (r"^idx_coll_[0-9a-f]*_s$", "documents: commit id index"),
        (r"^idx_coll_[0-9a-f]*_tombstone$", "documents: tombstone index"),
        (r"^___idx_coll_", "query index: rows"),
        (r"^sqlite_autoindex____idx_coll_", "query index: primary key index"),
        (r"^idx____idx_coll_", "query index: key index"),
        (r"^sqlite_(schema|master)$", "schema"),
    ]
    for pattern, kind in rules:
        if re.search(pattern, name):
            return kind
    if name in ("items", "groups", "inserted"):
        return "documents"
    if name.startswith("by_"):
        return "index"
    if name.startswith("sqlite_autoindex_"):
        return "metadata: primary key index"
    return "metadata"


def sql(db, text):
    out = subprocess.run(["sqlite3", "-json", "-readonly", db, text], check=True, capture_output=True, text=True)
    return json.loads(out.stdout) if out.stdout.strip() else []


def is_plain_sqlite(path):
    with open(path, "rb") as f:
        return f.read(16) == HEADER


def rows_of(path, scratch):
    copy = os.path.join(scratch, os.path.basename(path))
    shutil.copyfile(path, copy)
    if os.path.exists(path + "-wal"):
        shutil.copyfile(path + "-wal", copy + "-wal")
    pages = sql(copy, "SELECT name, count(*) AS pages, sum(pgsize) AS bytes, sum(payload) AS payload, "
                      "sum(ncell) AS cells FROM dbstat GROUP BY name")
    info = sql(copy, "SELECT (SELECT page_size FROM pragma_page_size) AS page_size, "
                     "(SELECT page_count FROM pragma_page_count) AS page_count, "
                     "(SELECT freelist_count FROM pragma_freelist_count) AS free")[0]
    return pages, info


def mib(n):
    return f"{n / (1 << 20):.1f}"


def report(root):
    print(f"## {root}\n")
    print("| File | What | B-trees | Pages | MiB | Payload MiB | Share |")
    print("|---|---|---|---|---|---|---|")
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)
    with tempfile.TemporaryDirectory() as scratch:
        for d, _, files in sorted(os.walk(root)):
            for f in sorted(files):
                path = os.path.join(d, f)
                rel = os.path.relpath(path, root)
                size = os.path.getsize(path)
                if size >= 16 and is_plain_sqlite(path):
                    pages, info = rows_of(path, scratch)
                    groups = {}
                    for r in pages:
                        g = groups.setdefault(kind_of(r["name"]), [0, 0, 0, 0])
                        g[0] += 1
                        g[1] += r["pages"]
                        g[2] += r["bytes"]
                        g[3] += r["payload"] or 0
                    free = info["free"] * info["page_size"]
                    groups["free pages"] = [0, info["free"], free, 0]
                    for kind, (n, p, b, pl) in sorted(groups.items(), key=lambda kv: -kv[1][2]):
                        if b == 0:
                            continue
                        print(f"| {rel} | {kind} | {n} | {p} | {mib(b)} | {mib(pl)} | {100 * b / total:.1f}% |")
                    print(f"| {rel} | (file, page size {info['page_size']}) | | {info['page_count']} | {mib(size)} | "
                          f"| {100 * size / total:.1f}% |")
                else:
                    what = "WAL" if f.endswith("-wal") else "shared-memory index" if f.endswith("-shm") else "file"
                    print(f"| {rel} | {what} | | | {mib(size)} | | {100 * size / total:.1f}% |")
    print(f"\nAll files: {mib(total)} MiB ({total} bytes).\n")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for root in sys.argv[1:]:
        report(root)


if __name__ == "__main__":
    main()
