#include "text_utils/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::text_utils {
namespace {

using test_support::hex;

struct Case {
  const char* name;
  std::string bytes;
  std::size_t valid_up_to;  // == bytes.size() when well-formed
};

// Python's strict decoder's answer for each input: its length when it decodes, else where the
// first error starts.
std::vector<std::size_t> python_valid_up_to(const std::vector<std::string>& inputs) {
  std::string lines_in;
  for (const auto& s : inputs) {
    lines_in += hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())) + '\n';
  }
  const std::vector<std::string> lines = test_support::run_python_over_lines(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    try:\n"
      "        b.decode('utf-8', 'strict'); print(len(b))\n"
      "    except UnicodeDecodeError as e:\n"
      "        print(e.start)\n",
      lines_in);
  std::vector<std::size_t> answers;
  for (const auto& line : lines) answers.push_back(std::stoul(line));
  return answers;
}

TEST(Utf8, Table) {
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "plain", 5},
      {"nul is a character", std::string("a\0b", 3), 3},
      {"two bytes lowest", "\xC2\x80", 2},
      {"two bytes highest", "\xDF\xBF", 2},
      {"three bytes lowest", "\xE0\xA0\x80", 3},
      {"euro sign", "x\xE2\x82\xAC", 4},
      {"before surrogates", "\xED\x9F\xBF", 3},
      {"after surrogates", "\xEE\x80\x80", 3},
      {"three bytes highest", "\xEF\xBF\xBF", 3},
      {"four bytes lowest", "\xF0\x90\x80\x80", 4},
      {"last code point", "\xF4\x8F\xBF\xBF", 4},
      {"overlong two bytes (C0)", "a\xC0\x80", 1},
      {"overlong two bytes (C1)", "\xC1\xBF", 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
      {"first surrogate", "ab\xED\xA0\x80", 2},
      {"last surrogate", "\xED\xBF\xBF", 0},
      {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead F5", "\xF5\x80\x80\x80", 0},
      {"lead FF", "\xFF", 0},
      {"FE", "ok\xFE", 2},
      {"lone continuation", "\x80", 0},
      {"continuation after a whole character", "\xC3\xA9\xA9", 2},
      {"truncated two bytes", "ab\xC3", 2},
      {"truncated three bytes", "\xE2\x82", 0},
      {"truncated four bytes", "z\xF0\x9F\x98", 1},
      {"ascii in place of a continuation", "\xE2\x82x", 0},
      {"bad third byte", "\xE2\x82\xC0", 0},
      {"bad fourth byte", "\xF0\x9F\x98\x41", 0},
      {"five-byte form", "\xF8\x88\x80\x80\x80", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_valid_up_to(c.bytes), c.valid_up_to);
    EXPECT_EQ(is_utf8(c.bytes), c.valid_up_to == c.bytes.size());
    const std::vector<std::uint8_t> v(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(utf8_valid_up_to(std::span<const std::uint8_t>(v)), c.valid_up_to);
  }
}

// The ASCII fast path reads whole words: a bad byte or a character at every
// position of a long text, including word ends and the tail, is found where it is.
TEST(Utf8, EveryPositionOfALongText) {
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    std::string s(40, 'a');
    s[at] = '\x80';
    EXPECT_EQ(utf8_valid_up_to(s), at);
    s[at] = '\xC3';
    EXPECT_EQ(utf8_valid_up_to(s), at);  // followed by ASCII
    std::string good(40, 'a');
    good.insert(at, "\xF0\x9F\x98\x80");
    EXPECT_TRUE(is_utf8(good));
    good.insert(at, "\xE2\x82");
    EXPECT_EQ(utf8_valid_up_to(good), at);  // an incomplete one before it
  }
}

// Every string of one or two bytes, and every three- and four-byte string of a lead byte from C0
// up with the following bytes drawn from the edges of the continuation range and beyond it,
// against Python's strict decoder. Each is then read again inside ASCII at every offset around
// the scan's 16- and 64-byte steps and its short-text forms, whole, cut short at the end, or
// crossing a step: ASCII around a sequence cannot move where it fails, so the answer there is
// the offset plus Python's.
TEST(Utf8, ShortSequencesAgreeWithPythonAtEveryStepBoundary) {
  std::vector<std::string> seqs;
  for (int a = 0; a < 256; ++a) seqs.emplace_back(1, static_cast<char>(a));
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) seqs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  static constexpr std::uint8_t kFollow[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int a = 0xC0; a < 256; ++a) {
    for (std::uint8_t b : kFollow) {
      for (std::uint8_t c : kFollow) {
        seqs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (std::uint8_t d : kFollow) {
          seqs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
  const std::vector<std::size_t> answers = python_valid_up_to(seqs);
  ASSERT_EQ(answers.size(), seqs.size());

  static constexpr std::size_t kBefore[] = {0,  1,  2,  3,  4,  5,  7,  8,  11, 12, 13, 14, 15, 16, 17,
                                            28, 29, 30, 31, 32, 47, 48, 60, 61, 62, 63, 64, 65, 79, 127};
  static constexpr std::size_t kAfter[] = {0, 1, 5, 16, 70};
  constexpr std::size_t kMost = 128;
  std::size_t refused = 0;
  std::string buf;
  for (std::size_t k = 0; k < seqs.size(); ++k) {
    const std::string& seq = seqs[k];
    const std::size_t alone = answers[k];
    refused += alone != seq.size();
    buf = std::string(kMost, 'a') + seq + std::string(kMost, 'z');
    for (std::size_t before : kBefore) {
      for (std::size_t after : kAfter) {
        const std::string_view s(buf.data() + kMost - before, before + seq.size() + after);
        const std::size_t want = alone == seq.size() ? s.size() : before + alone;
        if (utf8_valid_up_to(s) != want || is_utf8(s) != (want == s.size())) {
          ADD_FAILURE() << hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())) << " valid up to "
                        << utf8_valid_up_to(s) << ", Python says " << want;
          return;
        }
      }
    }
  }
  // The oracle's answers hold both outcomes in numbers.
  EXPECT_GT(refused, seqs.size() / 4);
  EXPECT_LT(refused, seqs.size() * 9 / 10);
}

// Random byte strings, most of them near-UTF-8, against Python's strict decoder.
TEST(Utf8, AgreesWithPythonStrictDecoder) {
  std::mt19937_64 rng(20261216);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  // Pieces that make good and bad sequences likely.
  const std::vector<std::string> pieces = {
      "a", "\x7F", "\x80", "\xBF", "\xC0", "\xC1", "\xC2", "\xDF", "\xE0", "\xED", "\xEF",
      "\xF0", "\xF4", "\xF5", "\xFF", "\xA0", "\x9F", "\x90", "\x8F", "0123456789abcdef"};
  std::vector<std::string> inputs;
  for (int k = 0; k < 3000; ++k) {
    std::string s;
    const std::uint32_t parts = pick(8);
    for (std::uint32_t j = 0; j < parts; ++j) {
      switch (pick(4)) {
        case 0: s += pieces[pick(static_cast<std::uint32_t>(pieces.size()))]; break;
        case 1: s += static_cast<char>(rng()); break;
        case 2:
          // Any lead byte with continuation bytes: overlongs, surrogates, values past the top.
          // The lead bytes and second bytes at the edges of the allowed ranges come often.
          {
            static constexpr std::uint8_t kLeads[] = {0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                                      0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xF8};
            static constexpr std::uint8_t kSeconds[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
            const std::uint8_t lead = pick(2) ? kLeads[pick(sizeof kLeads)] : static_cast<std::uint8_t>(0xC0 + pick(0x40));
            s += static_cast<char>(lead);
            s += static_cast<char>(pick(2) ? kSeconds[pick(sizeof kSeconds)] : 0x80 + pick(0x40));
            for (std::uint32_t c = pick(3); c > 0; --c) s += static_cast<char>(0x80 + pick(0x40));
          }
          break;
        default: {
          // A well-formed character of a random length.
          std::uint32_t cp;
          do {
            static constexpr std::uint32_t kTop[] = {0x80, 0x800, 0x10000, 0x110000};
            cp = pick(kTop[pick(4)]);
          } while (cp >= 0xD800 && cp <= 0xDFFF);
          append_utf8(s, static_cast<char32_t>(cp));
        }
      }
    }
    inputs.push_back(std::move(s));
  }

  const std::vector<std::size_t> answers = python_valid_up_to(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  std::size_t valid = 0;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const std::string& s = inputs[k];
    EXPECT_EQ(utf8_valid_up_to(s), answers[k])
        << hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    valid += answers[k] == s.size();
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(valid, inputs.size() / 5);
  EXPECT_LT(valid, inputs.size() * 4 / 5);
}

TEST(Utf8, AppendsCodePointsAsPythonEncodesThem) {
  // Every boundary of the one- to four-byte forms and a few points between them.
  const std::vector<std::uint32_t> points = {0,      0x41,   0x7F,    0x80,    0xE9,     0x7FF,   0x800,
                                             0x20AC, 0xD7FF, 0xE000,  0xFFFD,  0xFFFF,   0x10000, 0x1F600,
                                             0xFFFFF, 0x100000, 0x10FFFF};
  std::string mine;
  std::string args;
  for (std::uint32_t cp : points) {
    std::string one;
    append_utf8(one, static_cast<char32_t>(cp));
    mine += hex(std::span(reinterpret_cast<const std::uint8_t*>(one.data()), one.size())) + '\n';
    args += std::to_string(cp) + ' ';
  }
  const std::string want = test_support::run_python(
      "import sys\n"
      "for cp in sys.argv[1].split():\n"
      "    print(chr(int(cp)).encode('utf-8').hex())\n",
      test_support::shell_quote(args));
  EXPECT_EQ(mine, want);
}

// Python's "replace" decoding is the oracle for where replacement characters go.
TEST(Utf8, LossyDecodingMatchesTheOracle) {
  const std::string cases[] = {
      "plain",        "caf\xC3\xA9",      "\xFF",          "a\xE2\x82",     "\xE2\x82\xE2\x82\xAC",
      "\xED\xA0\x80",  "\xF0\x80\x80\x80", "\xF4\x90\x80", "\xC0\xAF",      "x\xF0\x9F\x98",
      "\xE0\x9F\x80",  "\x80\x80",         "\xF0\x9F\x98\x80!",
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
    const std::string expected = test_support::run_python(
        "import sys\nsys.stdout.write(bytes.fromhex(sys.argv[1]).decode('utf-8','replace').encode().hex())\n",
        hex(bytes));
    const std::string ours = utf8_lossy(bytes);
    EXPECT_EQ(hex(std::span(reinterpret_cast<const std::uint8_t*>(ours.data()), ours.size())), expected) << hex(bytes);
  }
}

// Every length class and its boundaries, against Python's encoder.
TEST(Utf8, AppendMatchesPythonEncoder) {
  const char32_t points[] = {0x0, 0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xD7FF, 0xE000, 0xFFFF, 0x10000,
                             0x1F600, 0x10FFFF};
  std::string ours;
  std::string list;
  for (char32_t cp : points) {
    append_utf8(ours, cp);
    list += std::to_string(static_cast<std::uint32_t>(cp)) + ",";
  }
  const std::string expected = test_support::run_python(
      "import sys\nsys.stdout.write(''.join(chr(int(x)) for x in sys.argv[1].split(',') if x).encode().hex())\n", list);
  EXPECT_EQ(hex(std::span(reinterpret_cast<const std::uint8_t*>(ours.data()), ours.size())), expected);
}

}  // namespace
}  // namespace zelto::text_utils
