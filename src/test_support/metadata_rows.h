#pragma once
// Python's sqlite3 as the outside reader of a metadata table: the text defines `rows(path,
// table)`, which yields every row of the table in key order as its key's path segments (each
// segment 0x02, its bytes with 0x00 written as 0x00 0xFF, then 0x00) and its value. A test's
// own Python text follows it (it may use `sys`, `sqlite3` and `cbor2`).
namespace zelto::test_support {

inline constexpr const char* kMetadataRowsPython = R"py(
import sqlite3, sys, cbor2
def rows(path, table):
    db = sqlite3.connect(path, timeout=10)
    for k, v in db.execute("SELECT k, v FROM " + table + " ORDER BY k"):
        parts, i = [], 0
        while i < len(k):
            assert k[i] == 2
            i += 1
            seg = bytearray()
            while True:
                if k[i] == 0 and i + 1 < len(k) and k[i + 1] == 0xff:
                    seg.append(0); i += 2
                elif k[i] == 0:
                    i += 1; break
                else:
                    seg.append(k[i]); i += 1
            parts.append(bytes(seg))
        yield parts, v
)py";

}  // namespace zelto::test_support
