/*
 * Checks the base64 and PEM codecs against Python's own encoders and against fixed malformed
 * texts. The comparison tests feed one shared set of byte strings to a Python script, get one
 * output line per sample, and match the lines to the samples by index. The remaining tests build
 * or spell out their texts, to cover line ends, several blocks in one text, and the exact error
 * kind of each refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/text/base64.h"
#include "auth/text/pem.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::auth::text::text_test {
namespace {

using test_support::hex;

// Byte strings of every length from 0 to 70, with values that reach both ends of the alphabet.
std::vector<std::vector<std::uint8_t>> samples() {
  std::vector<std::vector<std::uint8_t>> out;
  // Lengths 0 to 70 cover each remainder modulo 3, so each amount of padding, and pass 48 bytes,
  // where the base64 fills one 64-character PEM line and a second begins.
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<std::uint8_t> b(n);
    // The cast keeps the low 8 bits, and every third byte is inverted. For n = 2 the bytes are 62
    // ^ 0xFF = 0xC1 and 97 + 62 = 0x9F.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 97 + n * 31) ^ (i % 3 == 0 ? 0xFF : 0));
    out.push_back(b);
  }
  return out;
}

// One line of outside output per sample.
std::vector<std::string> python_lines(const std::string& script, const std::vector<std::vector<std::uint8_t>>& in) {
  std::string args;
  for (const auto& b : in) args += " x" + hex(b);  // "x" keeps the empty sample an argument
  std::string out = test_support::run_python(script, args);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    // An empty line is kept as an empty string. The empty sample encodes to one, and dropping it
    // would shift all later lines against their samples.
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Decodes Python's text rather than our own output, so an encoder mistake cannot be hidden by a
// matching decoder mistake.
TEST(Base64, MatchesAnOutsideEncoderAndRoundTrips) {
  auto in = samples();
  auto want = python_lines(
      "import sys, base64\nfor a in sys.argv[1:]: print(base64.b64encode(bytes.fromhex(a[1:])).decode())\n", in);
  ASSERT_EQ(want.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base64_encode(in[i]), want[i]);
    auto back = base64_decode(want[i]);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in[i]);
  }
}

TEST(Base64, DecodingTakesOnlyTheCanonicalText) {
  struct Case {
    std::string text;
    Base64Error::Kind kind;
  };
  // In "Zh==" the symbol h is 33, binary 100001, and only its top two bits belong to the byte, so
  // the final 1 is a stray bit; "Zg==" is the canonical form. "Z===" has a single symbol, whose 6
  // bits are too few for a byte.
  const Case cases[] = {
      {"Zg", Base64Error::Kind::InvalidPadding},       // padding left out
      {"Zg=", Base64Error::Kind::InvalidPadding},      // padding cut short
      {"Zh==", Base64Error::Kind::InvalidLastSymbol},  // bits set past the last byte
      {"Zm9v\n", Base64Error::Kind::InvalidByte},
      {" Zm9v", Base64Error::Kind::InvalidByte},
      {"-w==", Base64Error::Kind::InvalidByte},  // the URL-safe symbols
      {"_w==", Base64Error::Kind::InvalidByte},
      {"Zg==Zg==", Base64Error::Kind::InvalidByte},
      {"Z===", Base64Error::Kind::InvalidLength},
      {"Zm9vY", Base64Error::Kind::InvalidLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().debug();
  }
  EXPECT_EQ(base64_decode("-w==").error().offset, 0u);
  // The symbols are 62, 63, 62, 63, and their 24 bits regroup as FB FF BF, so both swapped symbols
  // are decoded.
  EXPECT_EQ(*base64_decode("+/+/"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
  EXPECT_EQ(*base64_decode(""), std::vector<std::uint8_t>{});
}

// Python's function wraps the bytes without parsing them as a certificate, so arbitrary samples
// will do. Its newlines are replaced because python_lines splits the output at each one.
TEST(Pem, WrittenFormMatchesAnOutsideWriter) {
  auto in = samples();
  // The outside writer's certificate PEM, with its line ends shown as "|".
  auto want = python_lines(
      "import sys, ssl\nfor a in sys.argv[1:]: print(ssl.DER_cert_to_PEM_cert(bytes.fromhex(a[1:])).replace('\\n', '|'))\n",
      in);
  ASSERT_EQ(want.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    std::string pem = pem_encode(kCertificateLabel, in[i]);
    std::string shown = pem;
    for (auto& ch : shown)
      if (ch == '\n') ch = '|';
    // The outside writer leaves no empty body line for empty contents; neither do we.
    EXPECT_EQ(shown, want[i]);
    auto back = pem_decode_first(pem);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->label, "CERTIFICATE");
    EXPECT_EQ(back->contents, in[i]);
  }
}

TEST(Pem, ReadingTakesLfOrCrLfAndSeveralBlocks) {
  std::vector<std::uint8_t> a(100, 0xAB), b = {1, 2, 3};
  // 100 bytes give 136 base64 characters, so the first body spans lines of 64, 64 and 8 and has to
  // be joined again on reading.
  std::string two = "intro text\n" + pem_encode("CERTIFICATE", a) + "between\n" + pem_encode("ZELTO IDENTITY", b);
  std::string crlf;
  for (char ch : two) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // The third text lacks the final LF, so its last end line is closed by the end of the text.
  for (const std::string& text : {two, crlf, two.substr(0, two.size() - 1)}) {
    auto all = pem_decode_all(text);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0], (PemBlock{"CERTIFICATE", a}));
    EXPECT_EQ((*all)[1], (PemBlock{"ZELTO IDENTITY", b}));
    auto first = pem_decode_first(text);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->contents, a);
  }
  auto none = pem_decode_all("no blocks here\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Pem, MalformedBlocksAreRefused) {
  struct Case {
    std::string label, text;
    PemError::Kind kind;
  };
  // "AQID" is the bytes 1, 2, 3. In the last case each body line would decode alone, but the lines
  // are joined first, and "AQ==AQ==" has padding before its end.
  const Case cases[] = {
      {"no block", "just text", PemError::Kind::NoBlock},
      {"empty", "", PemError::Kind::NoBlock},
      {"no end", "-----BEGIN CERTIFICATE-----\nAQID\n", PemError::Kind::MissingEnd},
      {"other end label", "-----BEGIN CERTIFICATE-----\nAQID\n-----END KEY-----\n", PemError::Kind::LabelMismatch},
      {"bad base64", "-----BEGIN CERTIFICATE-----\nAQI\n-----END CERTIFICATE-----\n", PemError::Kind::InvalidBase64},
      {"header line", "-----BEGIN CERTIFICATE-----\nProc-Type: 4\nAQID\n-----END CERTIFICATE-----\n",
       PemError::Kind::InvalidBase64},
      {"padding in the middle", "-----BEGIN CERTIFICATE-----\nAQ==\nAQ==\n-----END CERTIFICATE-----\n",
       PemError::Kind::InvalidBase64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = pem_decode_first(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
  }
}

}  // namespace
}  // namespace zelto::auth::text::text_test
