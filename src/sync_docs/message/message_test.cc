// Session messages against python3-cbor2: what we write is decoded by it (and must be the bytes
// it writes itself for the same value, which are definite and shortest), and what it writes for
// a Python literal is what we read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/message/v4.h"
#include "sync_docs/message/v5.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::sync_docs::message::message_test {
namespace {

using test_support::hex;
using test_support::unhex;

// One python3 run for a whole table: each line of `lines` is handed to `body` as `x`.
std::vector<std::string> py_lines(const std::string& body, const std::vector<std::string>& lines) {
  // Each line lands inside a triple-quoted Python string, so it must hold no run of three single
  // quotes, must not end in a single quote, and has its backslashes read as escapes. The hex and
  // the dict literals used below keep to that.
  std::string list;
  for (const auto& l : lines) list += "'''" + l + "''',\n";
  // The caller's text becomes the body of the `for`, so every line of it must be indented and must
  // print exactly one line for each `x`.
  const std::string out = test_support::run_python("import cbor2,sys\nfor x in [\n" + list + "]:\n" + body);
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A piece counts only once its newline is seen; text after the last newline is dropped.
    if (out[i] == '\n') {
      result.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  // A Python failure part way shows up as too few lines, and the whole output is then printed. The
  // check does not stop the test, so the resize below pads with empty strings to keep callers'
  // indexing by case within bounds.
  EXPECT_EQ(result.size(), lines.size()) << out;
  result.resize(lines.size());
  return result;
}

// Our bytes as cbor2 sees them (its repr keeps the written key order), and whether cbor2 writes
// the same value back to the same bytes.
std::vector<std::string> py_read(const std::vector<std::vector<std::uint8_t>>& encoded) {
  std::vector<std::string> hexes;
  for (const auto& e : encoded) hexes.push_back(hex(e));
  // A dict keeps the order in which its keys were read, so `dumps` writes them in that same order:
  // the suffix reports lengths or integers not in cbor2's own form, while a wrong key order shows
  // in the repr. A key written twice would collapse in the dict and change the bytes.
  return py_lines(
      "  b = bytes.fromhex(x); v = cbor2.loads(b)\n"
      "  print(repr(v) + ('' if cbor2.dumps(v) == b else ' NOT-CANONICAL'))\n",
      hexes);
}

// cbor2's bytes for Python literals.
std::vector<std::vector<std::uint8_t>> py_write(const std::vector<std::string>& literals) {
  std::vector<std::vector<std::uint8_t>> out;
  // The literals go through `eval`, so a table may use expressions such as `2**63` or `'x' * 600`
  // instead of spelling the value out.
  for (const auto& h : py_lines("  print(cbor2.dumps(eval(x)).hex())\n", literals)) out.push_back(unhex(h));
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// The arguments must describe a chunk that fits, with offset plus data length at most `total`. A
// fatal assertion cannot be used in a function that returns a value, so the check below records a
// failure but does not leave before the dereference.
UpdatePayload update(std::uint64_t index, std::uint64_t offset, std::uint64_t total, std::string_view data) {
  auto u = UpdatePayload::try_new(UpdateFileIndex(index), offset, total, ChunkBytes(bytes_of(data)));
  EXPECT_TRUE(u.has_value());
  return std::move(*u);
}

// An empty `index` and an empty `ratio` leave the payload's fields as they were constructed, which
// the tables expect to be written as `'i': None` and as no `r` at all.
ProgressPayload ack(std::optional<std::uint64_t> index, std::uint64_t offset, std::optional<float> ratio = {},
                    ProgressDirectives directives = {}) {
  AckPayload a;
  if (index) a.index = UpdateFileIndex(*index);
  a.offset = offset;
  if (ratio) a.redundancy = LossyRatio(*ratio);
  return ProgressPayload{a, std::move(directives)};
}

ProgressPayload nack(std::uint64_t index, std::string_view reason, ProgressDirectives directives = {}) {
  return ProgressPayload{NackPayload{UpdateFileIndex(index), NackType::Everything, LimitedText(reason)},
                         std::move(directives)};
}

// What a read message is, as one line: the native message's debug form, "no message", or the
// error of the step that failed.
std::string outcome(std::expected<V5Message, cbor::Error> read) {
  // The steps are tested from the outside in. Reading can fail, conversion can fail, and a
  // successful conversion may still hold no message, so `*native` may be looked at only after
  // `native` itself. The prefixes let a table say at which step a bad input has to be stopped.
  if (!read) return "read error: " + read.error().message;
  auto native = std::move(*read).try_into_native();
  if (!native) return "invalid: " + native.error().to_string();
  if (!*native) return "no message";
  return (*native)->debug();
}

TEST(SessionMessages, NativeMessagesAreWrittenInTheVersion5FormAndReadBack) {
  // A basis without a marker is written as the bare text `'s'`, one with a marker as the
  // single-entry map `{'S': 7}`. Having both in one list also checks that their order survives.
  const ProgressDirectives dirs = {SendSessionBasis{}, SendSessionBasis{SessionSyncMarker(7)},
                                   ExpectSessionSync{SessionSyncMarker(9)}};
  struct Case {
    DocMessage message;
    std::string python;
  };
  // The `r` codes are the ratio times 47, rounded, less 24: 1.0 gives 47 - 24 = 23, 0.0 gives -24,
  // and 0.5 gives 23.5, rounded to 24, so 0. An Ack writes a missing index as None, whereas a
  // Reset leaves the key out.
  const std::vector<Case> cases = {
      {ack(std::nullopt, 0), "{'m': 'a', 'i': None, 'o': 0}"},
      {ack(5, 100, 1.0f, dirs), "{'m': 'a', 'i': 5, 'o': 100, 'r': 23, 'd': ['s', {'S': 7}, {'e': 9}]}"},
      {ack(1, 2, 0.0f), "{'m': 'a', 'i': 1, 'o': 2, 'r': -24}"},
      {ack(1, 2, 0.5f), "{'m': 'a', 'i': 1, 'o': 2, 'r': 0}"},
      // Nothing to quantise: 2.0 × 47 lies beyond a signed byte's reach once shifted.
      {ack(1, 2, 3.0f), "{'m': 'a', 'i': 1, 'o': 2}"},
      {ack(UINT64_MAX, UINT64_MAX), "{'m': 'a', 'i': 18446744073709551615, 'o': 18446744073709551615}"},
      // A native Nack is always of the everything type, and that type is never written.
      {nack(3, "bad file"), "{'m': 'n', 'i': 3, 'r': 'bad file'}"},
      {nack(3, "x", {ExpectSessionSync{SessionSyncMarker(1)}}), "{'m': 'n', 'i': 3, 'd': [{'e': 1}], 'r': 'x'}"},
      {update(2, 4, 10, "abc"), "{'m': 'u', 'i': 2, 'o': 4, 's': 10, 'd': b'abc'}"},
      {update(0, 10, 10, ""), "{'m': 'u', 'i': 0, 'o': 10, 's': 10, 'd': b''}"},
      {UpdateCanceledPayload{UpdateFileIndex(65536)}, "{'m': 'c', 'i': 65536}"},
      {ResetPayload{UpdateFileIndex(4), LimitedText("again")}, "{'m': 'r', 'i': 4, 'r': 'again'}"},
      {ResetPayload{std::nullopt, LimitedText("again")}, "{'m': 'r', 'r': 'again'}"},
      {DisablePayload{LimitedText("off")}, "{'m': 'd', 'r': 'off'}"},
  };
  std::vector<std::vector<std::uint8_t>> written;
  for (const auto& c : cases) written.push_back(V5Message::from_native(c.message).to_cbor());
  // One comparison per case covers the values, the key order and the encoding, because a
  // non-canonical message would carry a suffix that no expected string has.
  const auto seen = py_read(written);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].message.debug());
    EXPECT_EQ(seen[i], cases[i].python);
    // An update read here has a chunk that points into `written[i]`, so that buffer has to stay
    // alive and unchanged until the comparison at the end of the loop.
    auto back = V5Message::from_cbor(written[i]);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    auto native = std::move(*back).try_into_native();
    ASSERT_TRUE(native.has_value() && native->has_value());
    // The ratio comes back as its nearest code's ratio; 3.0 has none and comes back as none.
    DocMessage expected = cases[i].message;
    if (auto* p = std::get_if<ProgressPayload>(&expected.variant()))
      if (auto* a = std::get_if<AckPayload>(&p->decision))
        if (a->redundancy) {
          // Passing the expected ratio through its own code makes the comparison exact. For
          // example 0.5 has code 0, which reads back as 24/47 and not as 0.5.
          const auto code = a->redundancy->to_code();
          a->redundancy = code ? LossyRatio::from_code(*code) : std::nullopt;
        }
    EXPECT_EQ(**native, expected);
  }
  // The catch-all variant can be written too, and then has a tag and no fields.
  EXPECT_EQ(py_read({V5Message(V5Other{}).to_cbor()})[0], "{'m': 'Other'}");
}

TEST(SessionMessages, RedundancyTravelsAsASignedByteCode) {
  struct ToCode {
    float ratio;
    std::optional<std::int8_t> code;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rounded product has to fit a signed byte before 24 is taken off, and the result has to fit
  // as well. 3.0 gives 141, already above 127, so it has no code although 117 would fit. At the
  // low end -2.2 gives -103 and then -127, while -2.3 gives -108 and then -132, below -128.
  for (const auto& c : std::vector<ToCode>{{1.0f, 23},
                                           {0.0f, -24},
                                           {0.5f, 0},  // 23.5 rounds away from zero to 24
                                           {-0.5f, -48},
                                           {2.0f, 70},   // a code, though no ratio reads from it
                                           {3.0f, {}},   // 141 - 24 does not fit
                                           {-2.2f, -127},  // -103.4 rounds to -103
                                           {-2.3f, {}},    // -108.1 rounds below -104
                                           {nan, {}},
                                           {std::numeric_limits<float>::infinity(), {}}}) {
    EXPECT_EQ(LossyRatio(c.ratio).to_code(), c.code) << c.ratio;
  }
  // The code is wider than a byte here, matching the argument of `from_code`. Reading is stricter
  // than writing: of the codes tried, those from -24 to 23 give (code + 24) / 47, from 0 to 1, and
  // those outside give no ratio. So 70 and -48 can be written but are not read as ratios.
  struct FromCode {
    std::int64_t code;
    std::optional<float> ratio;
  };
  for (const auto& c : std::vector<FromCode>{
           {23, 1.0f}, {-24, 0.0f}, {0, 24.0f / 47.0f}, {24, {}}, {-25, {}}, {127, {}}, {-128, {}}}) {
    auto r = LossyRatio::from_code(c.code);
    // Presence is compared first and on its own, so a case where one side has a ratio and the
    // other has none is reported here, and the values are compared only when both exist.
    EXPECT_EQ(r.has_value(), c.ratio.has_value()) << c.code;
    if (r && c.ratio) {
      EXPECT_EQ(r->value(), *c.ratio) << c.code;
    }
  }
  EXPECT_EQ(LossyRatio(1.0f).debug(), "LossyRatio(1.0)");
  EXPECT_EQ(LossyRatio(0.25f).debug(), "LossyRatio(0.25)");
}

// The expected text separates what fails on reading (a missing field, a wrong type, a number out
// of range) from what reads well and is refused on conversion, such as an unknown nack type or a
// chunk that does not fit.
TEST(SessionMessages, Version5MapsFromAnotherWriterAreReadWithTheirRules) {
  struct Case {
    std::string python;
    std::string outcome;
  };
  const std::string long_reason(600, 'x');
  // `r` has two limits: 128 is no signed byte and fails the read, while 24 is one but stands for
  // no ratio and becomes None. Unknown directives differ by shape, since a bare text is dropped
  // but a map with an unknown key fails the whole message. The 600-character reason is cut to 484
  // characters plus a 16-character ending, 500 in all.
  const std::vector<Case> cases = {
      {"{'m': 'a', 'o': 3}", "Progress(ProgressPayload { decision: Ack(AckPayload { index: None, offset: 3, redundancy: None }), directives: [] })"},
      {"{'o': 3, 'i': None, 'm': 'a'}", "Progress(ProgressPayload { decision: Ack(AckPayload { index: None, offset: 3, redundancy: None }), directives: [] })"},
      {"{'m': 'a', 'i': 1}", "read error: missing field `o`"},
      {"{'m': 'a', 'i': 1, 'o': 2, 'r': 23}", "Progress(ProgressPayload { decision: Ack(AckPayload { index: Some(1), offset: 2, redundancy: Some(LossyRatio(1.0)) }), directives: [] })"},
      {"{'m': 'a', 'i': 1, 'o': 2, 'r': 24}", "Progress(ProgressPayload { decision: Ack(AckPayload { index: Some(1), offset: 2, redundancy: None }), directives: [] })"},
      {"{'m': 'a', 'i': 1, 'o': 2, 'r': 128}", "read error: invalid value: integer `128`, expected i8"},
      {"{'m': 'a', 'i': -1, 'o': 2}", "read error: invalid value: integer `-1`, expected u64"},
      // Unknown bare directives are a newer peer's and dropped; known ones keep their order.
      {"{'m': 'a', 'o': 0, 'd': [{'e': 2}, 'zz', 'Unsupported', 's', {'S': 4}]}", "Progress(ProgressPayload { decision: Ack(AckPayload { index: None, offset: 0, redundancy: None }), directives: [ExpectSessionSync(2), SendSessionBasis(None), SendSessionBasis(Some(4))] })"},
      {"{'m': 'a', 'o': 0, 'd': [{'q': 1}]}", "read error: unknown variant `q`, expected one of `s`, `S`, `e`, `Unsupported`"},
      {"{'m': 'a', 'o': 0, 'd': [{'e': 1, 'S': 2}]}", "read error: invalid length 2, expected map with a single key"},
      {"{'m': 'a', 'o': 0, 'd': [{'e': 'one'}]}", "read error: invalid type: string \"one\", expected u64"},
      {"{'m': 'n', 'i': 1, 'r': 'x', 't': 'e'}", "Progress(ProgressPayload { decision: Nack(NackPayload { index: 1, nack_type: Everything, reason: \"x\" }), directives: [] })"},
      {"{'m': 'n', 'i': 1, 'r': 'x', 't': 'q'}", "invalid: Invalid nack payload: unsupported nack type"},
      {"{'m': 'n', 'i': 1}", "read error: missing field `r`"},
      {"{'m': 'n', 'r': 'x'}", "read error: missing field `i`"},
      {"{'m': 'u', 'i': 0, 'o': 10, 's': 10, 'd': b''}", "Update(UpdatePayload { index: 0, offset: 10, total_size: 10, chunk_size: 0 })"},
      {"{'m': 'u', 'i': 0, 'o': 11, 's': 10, 'd': b''}", "invalid: Invalid update payload: offset exceeds total size"},
      {"{'m': 'u', 'i': 0, 'o': 8, 's': 10, 'd': b'abc'}", "invalid: Invalid update payload: data + offset exceeds declared total size"},
      {"{'m': 'u', 'i': 0, 'o': 7, 's': 10, 'd': 'abc'}", "Update(UpdatePayload { index: 0, offset: 7, total_size: 10, chunk_size: 3 })"},
      {"{'m': 'u', 'i': 0, 'o': 7, 's': 10, 'd': [1, 2, 3]}", "Update(UpdatePayload { index: 0, offset: 7, total_size: 10, chunk_size: 3 })"},
      {"{'m': 'u', 'i': 0, 'o': 7, 's': 10, 'd': [1, 256]}", "read error: invalid value: integer `256`, expected u8"},
      {"{'m': 'u', 'i': 0, 'o': 0, 's': 10}", "read error: missing field `d`"},
      // Any declared size decodes; the receiving side decides what it stores (and resets the session over it).
      {"{'m': 'u', 'i': 0, 'o': 0, 's': 2**63, 'd': b''}", "Update(UpdatePayload { index: 0, offset: 0, total_size: 9223372036854775808, chunk_size: 0 })"},
      {"{'m': 'c', 'i': 9}", "UpdateCanceled(UpdateCanceledPayload { index: 9 })"},
      {"{'m': 'r', 'i': None, 'r': 'why'}", "Reset(ResetPayload { initial_index: None, reason: \"why\" })"},
      {"{'m': 'r', 'i': 2, 'r': 'why'}", "Reset(ResetPayload { initial_index: Some(2), reason: \"why\" })"},
      {"{'m': 'r'}", "read error: missing field `r`"},
      {"{'m': 'd', 'r': 'x' * 600}", "Disable(DisablePayload { reason: \"" + std::string(484, 'x') + " ... (truncated)\" })"},
      {"{'m': 'd', 'r': 7}", "read error: invalid type: integer `7`, expected a string"},
      // A newer peer's message: nothing to do, whatever else it holds.
      {"{'m': 'x', 'i': 'anything', 'z': [1]}", "no message"},
      {"{'m': 'Other'}", "no message"},
      {"{'i': 1}", "read error: missing field `m`"},
      {"{'m': 1}", "read error: invalid type: integer `1`, expected a string"},
      {"['a', 1]", "read error: invalid type: sequence, expected internally tagged enum V5Message"},
  };
  std::vector<std::string> literals;
  for (const auto& c : cases) literals.push_back(c.python);
  // All literals are encoded in one Python run before the loop, and the results are matched to the
  // cases by position.
  const auto encoded = py_write(literals);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].python);
    EXPECT_EQ(outcome(V5Message::from_cbor(encoded[i])), cases[i].outcome);
  }
}

// The duplicate rule covers the tag `m` as well as the fields behind it. It applies to known keys,
// so `z` given twice is skipped both times and the message still reads.
TEST(SessionMessages, ARepeatedFieldOfTheMessageFailsAndARepeatedUnknownKeyDoesNot) {
  // cbor2 cannot write a map with a key twice: these are written by hand.
  struct Case {
    std::string hex;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{
           {"a3 616d 6163 6169 01 6169 02", "read error: duplicate field `i`"},
           {"a3 616d 6163 616d 6163 6169 01", "read error: duplicate field `m`"},
           {"a4 616d 6163 6169 01 617a 01 617a 02", "UpdateCanceled(UpdateCanceledPayload { index: 1 })"},
           // A non-text key is skipped like an unknown one.
           {"a3 616d 6163 6169 01 01 02", "UpdateCanceled(UpdateCanceledPayload { index: 1 })"},
           // Indefinite lengths are read too.
           {"bf 616d 6163 6169 01 ff", "UpdateCanceled(UpdateCanceledPayload { index: 1 })"},
       }) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(outcome(V5Message::from_cbor(unhex(c.hex))), c.outcome);
  }
  // A message has to fill its buffer exactly: neither a key without its value nor a byte left over
  // after the map is accepted.
  EXPECT_FALSE(V5Message::from_cbor(unhex("a2 616d 6163 6169")).has_value());  // truncated
  EXPECT_FALSE(V5Message::from_cbor(unhex("a2 616d 6163 6169 01 00")).has_value());  // trailing byte
}

// JSON has no byte strings, so a chunk comes as an array of numbers. Repeated keys and fractions
// must reach the field checks unchanged, or `i` given twice and `1.5` would not produce the errors
// expected here.
TEST(SessionMessages, Version5MapsAreAlsoReadFromJson) {
  struct Case {
    std::string json;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"m":"u","i":1,"o":0,"s":3,"d":[1,2,3]})", "Update(UpdatePayload { index: 1, offset: 0, total_size: 3, chunk_size: 3 })"},
           {R"({"m":"a","i":null,"o":0,"r":-24,"d":["s",{"S":3}]})", "Progress(ProgressPayload { decision: Ack(AckPayload { index: None, offset: 0, redundancy: Some(LossyRatio(0.0)) }), directives: [SendSessionBasis(None), SendSessionBasis(Some(3))] })"},
           {R"({"m":"c","i":1,"i":2})", "read error: duplicate field `i`"},
           {R"({"m":"c","i":1.5})", "read error: invalid type: floating point `1.5`, expected u64"},
       }) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(outcome(V5Message::from_json(c.json)), c.outcome);
  }
  EXPECT_FALSE(V5Message::from_json(R"({"m":"c",)").has_value());
  // The chunk does not point into the transcoded buffer, which is gone.
  auto m = V5Message::from_json(R"({"m":"u","i":1,"o":0,"s":2,"d":[7,8]})");
  ASSERT_TRUE(m.has_value());
  // The wire form is inspected before any conversion, so this shows that `from_json` itself
  // returns a chunk owning its bytes.
  const auto& u = std::get<V5UpdatePayload>(m->variant());
  EXPECT_FALSE(u.data.is_borrowed());
  EXPECT_EQ(hex(u.data.view()), "0708");
}

TEST(SessionMessages, ReadChunksBorrowTheReceivedBuffer) {
  // The buffer is a named variable because the message, and the native message made from it, refer
  // to its bytes until the end of the test.
  const auto bytes = V5Message::from_native(update(1, 0, 4, "wxyz")).to_cbor();
  auto m = V5Message::from_cbor(bytes);
  ASSERT_TRUE(m.has_value());
  auto native = std::move(*m).try_into_native();
  ASSERT_TRUE(native.has_value() && native->has_value());
  const auto* u = (*native)->get_if<UpdatePayload>();
  ASSERT_NE(u, nullptr);
  // The chunk is checked after `try_into_native`, so this covers both steps: neither reading nor
  // conversion may copy the data.
  EXPECT_TRUE(u->data().is_borrowed());
  // The two bounds together put all 4 bytes of the chunk inside the received buffer; the flag
  // alone would not show where it points.
  EXPECT_GE(u->data().view().data(), bytes.data());
  EXPECT_LE(u->data().view().data() + 4, bytes.data() + bytes.size());
}

TEST(SessionMessages, UpdateChunksMustFitTheirDeclaredFile) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t total;
    std::size_t len;
    std::optional<std::string_view> problem;
  };
  const std::uint64_t max = UINT64_MAX;
  // An empty `problem` means the chunk is accepted. An offset equal to the total is fine with no
  // data, and a total above `kMaxUpdateTotalSize` is accepted as well, so that limit is not
  // applied by `try_new`. In the wrapping case, max - 1 plus 3 would become 1 in 64 bits, which is
  // below the total and would pass a plain comparison of the sum.
  for (const auto& c : std::vector<Case>{
           {10, 10, 0, {}},
           {0, 10, 10, {}},
           {7, 10, 3, {}},
           {0, 0, 0, {}},
           {11, 10, 0, "offset exceeds total size"},
           {8, 10, 3, "data + offset exceeds declared total size"},
           {0, 0, 1, "data + offset exceeds declared total size"},
           {kMaxUpdateTotalSize, kMaxUpdateTotalSize, 0, {}},
           {kMaxUpdateTotalSize - 2, kMaxUpdateTotalSize, 3, "data + offset exceeds declared total size"},
           {0, kMaxUpdateTotalSize + 1, 0, {}},
           // offset + length wraps 64 bits: refused, never wrapped into a small sum.
           {max - 1, max, 3, "data + offset exceeds declared total size"},
           {max, max - 1, 0, "offset exceeds total size"},
           {max, max, 0, {}},
       }) {
    SCOPED_TRACE(fmt::format("offset {} total {} len {}", c.offset, c.total, c.len));
    auto u = UpdatePayload::try_new(UpdateFileIndex(1), c.offset, c.total,
                                    ChunkBytes(std::vector<std::uint8_t>(c.len, 0x55)));
    // A failed fatal assertion leaves the whole test and not just this round, so the cases after
    // it are not run.
    if (c.problem) {
      ASSERT_FALSE(u.has_value());
      // The extra parentheses keep the macro from splitting its arguments at the comma inside the
      // braces.
      EXPECT_EQ(u.error(), (InvalidPayload{"update", *c.problem}));
    } else {
      ASSERT_TRUE(u.has_value()) << u.error().to_string();
      EXPECT_EQ(u->data().size(), c.len);
    }
  }
  EXPECT_EQ(InvalidPayload({"update", "offset exceeds total size"}).to_string(),
            "Invalid update payload: offset exceeds total size");
}

// Version 4 sits inside the replication service's own unified message, a map tagged by "m"; the
// tests build that map around the payload as the envelope does.
template <class P>
std::vector<std::uint8_t> v4_message(std::string_view tag, const P& p) {
  cbor::Writer w;
  // The map's length is written before its entries, so `field_count` must agree with what
  // `write_fields` then writes; the 1 is for the tag. A payload that leaves out an optional field
  // has to leave it out of the count too, or cbor2 could not read the map as expected.
  w.map(1 + p.field_count());
  w.text("m");
  w.text(tag);
  p.write_fields(w);
  return w.take();
}

template <class P>
std::expected<P, cbor::Error> read_v4(std::span<const std::uint8_t> bytes) {
  // The head is read first and handed on, because `MapEntries::read` continues from it. The tag
  // entry stays among the entries and is not checked here: the caller picks `P`, and the payload
  // has to tolerate a key that is not its own.
  cbor::Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  auto m = MapEntries::read(r, *head, "V4 message");
  if (!m) return std::unexpected(m.error());
  return P::from_entries(*m);
}

TEST(SessionMessages, Version4PayloadsAreWrittenForOlderPeers) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string python;
  };
  // The conversion can be refused, so this helper is for progress messages without directives.
  auto progress = [](const ProgressPayload& p) {
    auto v4 = V4ProgressPayload::try_from_native(p);
    EXPECT_TRUE(v4.has_value());
    return v4_message("p", *v4);
  };
  // What version 4 cannot carry is left out: a Nack becomes the tag `'n'` with offset 0, and a
  // Reset loses its reason and has nothing but its tag. An Ack writes no `t` at all.
  const std::vector<Case> cases = {
      {progress(ack(std::nullopt, 0)), "{'m': 'p', 'i': None, 'o': 0}"},
      {progress(ack(4, 9, 1.0f)), "{'m': 'p', 'i': 4, 'o': 9, 'r': 23}"},
      // The Nack's reason has no place in version 4.
      {progress(nack(6, "why")), "{'m': 'p', 'i': 6, 'o': 0, 't': ['n']}"},
      {v4_message("p", V4ProgressPayload{std::nullopt, 0, {V4ProgressTag::Other}, std::nullopt}),
       "{'m': 'p', 'i': None, 'o': 0, 't': ['Other']}"},
      {v4_message("u", V4UpdatePayload::from_native(update(3, 1, 5, "ab"))), "{'m': 'u', 'i': 3, 'o': 1, 's': 5, 'd': b'ab'}"},
      {v4_message("r", V4ResetPayload::from_native(ResetPayload{std::nullopt, LimitedText("x")})), "{'m': 'r'}"},
      {v4_message("d", V4DisablePayload::from_native(DisablePayload{LimitedText("no")})), "{'m': 'd', 'r': 'no'}"},
  };
  std::vector<std::vector<std::uint8_t>> written;
  for (const auto& c : cases) written.push_back(c.bytes);
  const auto seen = py_read(written);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].python);

  // Directives have no version-4 form; the same message has a version-5 one.
  const auto with_directive = ack(1, 0, {}, {SendSessionBasis{}});
  // Directives make the conversion fail, unlike a Nack's reason, which is dropped without an
  // error. A caller therefore learns that this message cannot be sent to a version-4 peer as it
  // is.
  EXPECT_EQ(V4ProgressPayload::try_from_native(with_directive).error(), V4ConversionError::DirectivesUnsupported);
  EXPECT_EQ(py_read({V5Message::from_native(with_directive).to_cbor()})[0], "{'m': 'a', 'i': 1, 'o': 0, 'd': ['s']}");

  // A borrowed chunk is copied for version 4.
  const auto bytes = V5Message::from_native(update(1, 0, 2, "hi")).to_cbor();
  // The chunk of `native` points into `bytes`, which is what makes the ownership check on the
  // version-4 copy below meaningful.
  auto native = std::move(*V5Message::from_cbor(bytes)).try_into_native();
  const auto v4 = V4UpdatePayload::from_native(*(*native)->get_if<UpdatePayload>());
  EXPECT_FALSE(v4.data.is_borrowed());
}

TEST(SessionMessages, Version4PayloadsFromOlderPeersBecomeNativeMessages) {
  struct Case {
    std::string python;
    std::string outcome;
  };
  // An `'n'` anywhere in `t` makes the message a Nack and other tags are passed over. A Nack needs
  // an index and offset 0, and any `r` sent with it is ignored. Version 4 carries no reason, so a
  // fixed text takes its place. Without an `'n'` the message is an Ack, whose index may be absent.
  const std::vector<Case> cases = {
      {"{'m': 'p', 'i': 5, 'o': 0, 't': ['Other', 'n']}", "ProgressPayload { decision: Nack(NackPayload { index: 5, nack_type: Everything, reason: \"Unspecified (old protocol version in use)\" }), directives: [] }"},
      {"{'m': 'p', 'i': 5, 'o': 3, 't': ['Other', 'n']}", "invalid: Invalid progress payload: offset != 0"},
      {"{'m': 'p', 'o': 0, 't': ['n']}", "invalid: Invalid progress payload: Nack with no index"},
      {"{'m': 'p', 'i': None, 'o': 0, 't': ['n']}", "invalid: Invalid progress payload: Nack with no index"},
      {"{'m': 'p', 'i': 5, 'o': 0, 't': ['n'], 'r': 23}", "ProgressPayload { decision: Nack(NackPayload { index: 5, nack_type: Everything, reason: \"Unspecified (old protocol version in use)\" }), directives: [] }"},
      {"{'m': 'p', 'i': 5, 'o': 7, 'r': 23, 't': ['Other']}", "ProgressPayload { decision: Ack(AckPayload { index: Some(5), offset: 7, redundancy: Some(LossyRatio(1.0)) }), directives: [] }"},
      {"{'m': 'p', 'o': 7, 'r': -25}", "ProgressPayload { decision: Ack(AckPayload { index: None, offset: 7, redundancy: None }), directives: [] }"},
      {"{'m': 'p', 'i': 5}", "read error: missing field `o`"},
      {"{'m': 'p', 'o': 0, 't': [1]}", "read error: invalid type: integer `1`, expected a string"},
  };
  std::vector<std::string> literals;
  for (const auto& c : cases) literals.push_back(c.python);
  const auto encoded = py_write(literals);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].python);
    auto p = read_v4<V4ProgressPayload>(encoded[i]);
    std::string got;
    if (!p) {
      got = "read error: " + p.error().message;
    } else if (auto n = p->try_into_native(); !n) {
      got = "invalid: " + n.error().to_string();
    } else {
      // Conversion from version 4 gives a bare `ProgressPayload`, so the expected text has no
      // `Progress(...)` around it as the version-5 tables do.
      got = debug(*n);
    }
    EXPECT_EQ(got, cases[i].outcome);
  }
}

TEST(SessionMessages, Version4ResetsCarryNothingAndUpdatesAreValidated) {
  // The sink has to be in place before the conversion that logs, and `scoped` keeps it installed
  // for the rest of the test. It is added to the sinks already there.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
  const auto v4 = V4ResetPayload::from_native(ResetPayload{UpdateFileIndex(12), LimitedText("gone")});
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].message, "Attempted to send an initial index in a V4 replication reset message: 12");
  // Both parts of the reset are lost on the way: the index comes back empty and the reason is
  // replaced by the fixed old-protocol text.
  EXPECT_EQ(v4.into_native(), (ResetPayload{std::nullopt, LimitedText(kOldProtocolReason)}));

  // The two updates differ only in total size: 4 + 2 = 6 exceeds 5 but just fits 6. The first
  // still reads, and is refused only by the conversion.
  const auto encoded = py_write({"{'m': 'r', 'i': 3, 'r': 'ignored'}", "{'m': 'u', 'i': 1, 'o': 4, 's': 5, 'd': b'ab'}",
                                 "{'m': 'u', 'i': 1, 'o': 4, 's': 6, 'd': b'ab'}", "{'m': 'd'}"});
  // An `i` and an `r` in a version-4 reset do not make the read fail, so a peer that sends them is
  // still understood.
  EXPECT_TRUE(read_v4<V4ResetPayload>(encoded[0]).has_value());
  auto bad = read_v4<V4UpdatePayload>(encoded[1]);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(std::move(*bad).try_into_native().error(), (InvalidPayload{"update", "data + offset exceeds declared total size"}));
  auto good = read_v4<V4UpdatePayload>(encoded[2]);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(std::move(*good).try_into_native()->debug(), "UpdatePayload { index: 1, offset: 4, total_size: 6, chunk_size: 2 }");
  EXPECT_EQ(read_v4<V4DisablePayload>(encoded[3]).error().message, "missing field `r`");
}

TEST(SessionMessages, UpdateFileIndexTextKeepsTheLastDigitsOfAPrecision) {
  struct Case {
    std::uint64_t value;
    std::string format;
    std::string text;
  };
  // A precision p keeps the value modulo 10^p, and width, fill and alignment then apply to what is
  // left: 100001 with `{:05.5}` leaves 1, padded to 00001. Indexes that differ by a multiple of
  // 100000 therefore share that text. From a precision of 20 the whole value is printed, as 64
  // bits hold at most 20 digits.
  for (const auto& c : std::vector<Case>{
           {12345, "{}", "12345"},
           {12345, "{:.3}", "345"},
           {12345, "{:.0}", "0"},
           {12345, "{:.19}", "12345"},
           {12345, "{:.20}", "12345"},
           {UINT64_MAX, "{:.19}", "8446744073709551615"},
           {UINT64_MAX, "{:.25}", "18446744073709551615"},
           {7, "{:05.5}", "00007"},  // the form of update-file names
           {1234567, "{:05.5}", "34567"},
           {100001, "{:05.5}", "00001"},
           {12345, "{:>8}", "   12345"},
           {12345, "{:<7.2}|", "45     |"},
       }) {
    // The format string comes from the table, so it needs `fmt::runtime`, which moves the check of
    // the format from compile time to run time.
    EXPECT_EQ(fmt::format(fmt::runtime(c.format), UpdateFileIndex(c.value)), c.text) << c.format << " " << c.value;
  }
}

// The counter stops at the top with an error instead of wrapping to 0, and the step that reaches
// the largest value itself still succeeds.
TEST(SessionMessages, SessionSyncMarkerCannotBeAdvancedPastTheLargestValue) {
  EXPECT_EQ(SessionSyncMarker(41).try_next(), SessionSyncMarker(42));
  EXPECT_EQ(SessionSyncMarker(UINT64_MAX - 1).try_next(), SessionSyncMarker(UINT64_MAX));
  const auto overflow = SessionSyncMarker(UINT64_MAX).try_next();
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "The session sync marker monotonic counter has overflowed");
}

// A chunk is shown by its length alone, here 6 for `secret`, so a message's debug form does not
// reveal file contents. Quotes inside a reason are escaped.
TEST(SessionMessages, DebugFormsNameTheVariantAndLeaveChunkBytesOut) {
  EXPECT_EQ(DocMessage(update(3, 0, 10, "secret")).debug(),
            "Update(UpdatePayload { index: 3, offset: 0, total_size: 10, chunk_size: 6 })");
  EXPECT_EQ(DocMessage(ack(2, 1, 0.5f)).kind_name(), "Progress");
  EXPECT_EQ(DocMessage(UpdateCanceledPayload{UpdateFileIndex(1)}).kind_name(), "UpdateCanceled");
  EXPECT_EQ(DocMessage(nack(1, "say \"no\"")).debug(),
            "Progress(ProgressPayload { decision: Nack(NackPayload { index: 1, nack_type: Everything, reason: "
            "\"say \\\"no\\\"\" }), directives: [] })");
}

}  // namespace
}  // namespace zelto::sync_docs::message::message_test

namespace zelto::sync_docs::message::message_test {
namespace {

// Whatever a peer sends ends in a message or an error: damaged copies of every form, each read
// and converted (the sanitizers watch the reads).
TEST(SessionMessages, DamagedMessagesAreRefusedOrReadNeverMisread) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const DocMessage& m : {DocMessage(ack(5, 100, 1.0f, {SendSessionBasis{SessionSyncMarker(7)}})),
                              DocMessage(nack(3, "x", {ExpectSessionSync{SessionSyncMarker(1)}})),
                              DocMessage(update(2, 4, 10, "abcdef")), DocMessage(ResetPayload{UpdateFileIndex(4), LimitedText("r")}),
                              DocMessage(DisablePayload{LimitedText("off")})})
    seeds.push_back(V5Message::from_native(m).to_cbor());
  // A fixed start makes every run produce the same damage, so a failure can be repeated. It must
  // not be zero, since the shifts and xors below would then give zero for ever.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int read = 0;
  for (int round = 0; round < 4000; ++round) {
    // Each round damages a fresh copy, with the seeds taken in turn, so edits do not pile up from
    // one round to the next.
    auto bytes = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position is drawn again from the current size, because an earlier edit may have
      // shortened or lengthened the buffer.
      const std::size_t at = next() % bytes.size();
      switch (next() % 3) {
        case 0: bytes[at] = static_cast<std::uint8_t>(next()); break;
        // At least one byte is kept; with an empty buffer the modulo in the next edit would divide
        // by zero.
        case 1: bytes.resize(std::max<std::size_t>(1, at)); break;
        default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(next()));
      }
    }
    auto m = V5Message::from_cbor(bytes);
    // A refusal is a valid result for damaged bytes. So are a failed conversion and a message with
    // nothing to do, which the condition further down passes over.
    if (!m) continue;
    ++read;
    auto native = std::move(*m).try_into_native();
    if (native && *native) {
      // What was read writes again and reads back the same.
      const auto rewritten = V5Message::from_native(**native).to_cbor();  // chunks read from it borrow it
      // Like `native` with `bytes`, `twice` may hold a chunk inside `rewritten`, so both buffers
      // must outlive the comparison.
      auto again = V5Message::from_cbor(rewritten);
      ASSERT_TRUE(again.has_value());
      auto twice = std::move(*again).try_into_native();
      ASSERT_TRUE(twice.has_value() && twice->has_value());
      EXPECT_EQ(**twice, **native);
    }
  }
  // Without this the test could pass with nearly every copy refused and the round trip hardly
  // tried. The count is of successful reads, including those whose conversion then failed.
  EXPECT_GT(read, 100);
}

}  // namespace
}  // namespace zelto::sync_docs::message::message_test
