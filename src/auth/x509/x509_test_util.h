// What the certificate tests share: files for the outside tools, the description of a certificate
// as python3-cryptography reads it, and keys made by the openssl tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::auth::testing {

inline std::string write_file(const test_support::TempDir& dir, const std::string& name,
                              const std::vector<std::uint8_t>& bytes) {
  auto path = dir.file(name).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

inline std::string write_text(const test_support::TempDir& dir, const std::string& name, const std::string& text) {
  return write_file(dir, name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One line per fact, as python3-cryptography reads the DER certificate at the path:
//   version v3 / serial <hex> / subject <rfc4514> / issuer <rfc4514>
//   not_before <unix> / not_after <unix> / key <hex of the uncompressed point, or the key kind>
//   ext <dotted oid> <critical 0|1> <hex of the raw extension value>   (in certificate order)
//   serial_rule 1|0   (whether the serial is the first 20 bytes of SHA-256 of the key bits,
//                      top bit cleared)
inline std::string describe(const std::string& der_path) {
  return test_support::run_python(R"(
import sys, hashlib, calendar
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
print('version', c.version.name)
print('serial', format(c.serial_number, 'x'))
print('subject', c.subject.rfc4514_string())
print('issuer', c.issuer.rfc4514_string())
print('not_before', calendar.timegm(c.not_valid_before.timetuple()))
print('not_after', calendar.timegm(c.not_valid_after.timetuple()))
try:
    k = c.public_key()
except Exception:
    k = None
if k is None:
    print('key unreadable')
elif isinstance(k, ec.EllipticCurvePublicKey):
    point = k.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    print('key', k.curve.name, point.hex())
    d = bytearray(hashlib.sha256(point).digest()[:20]); d[0] &= 0x7f
    print('serial_rule', int(int.from_bytes(d, 'big') == c.serial_number))
else:
    print('key', type(k).__name__)
for e in c.extensions:
    print('ext', e.oid.dotted_string, int(e.critical), e.value.public_bytes().hex())
)",
                                  test_support::shell_quote(der_path));
}

// The lines of `describe` that start with `prefix`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

inline std::string line_value(const std::string& text, const std::string& key) {
  auto lines = lines_with(text, key + " ");
  return lines.empty() ? std::string() : lines.front().substr(key.size() + 1);
}

// A P-256 key from the openssl tool, as PEM (PKCS#8) text.
inline std::string openssl_p256_pem() {
  return test_support::run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
}

}  // namespace zelto::auth::testing
