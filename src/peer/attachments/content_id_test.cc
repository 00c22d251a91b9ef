// Attachment ids against tools nobody here wrote: b3sum over the content followed by its length
// as 8 little-endian bytes, and basenc for the text form.
#include "peer/attachments/content_id.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "peer/attachments/attachments.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::peer::attachments {
namespace {

std::vector<std::uint8_t> with_length(std::vector<std::uint8_t> content) {
  const std::uint64_t len = content.size();
  for (int i = 0; i < 8; ++i) content.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  return content;
}

std::string b3sum_of(const std::vector<std::uint8_t>& input) {
  test_support::TempDir dir("attachment-id");
  const auto path = dir.file("input");
  test_support::write_file(path, input);
  auto out = test_support::run_checked("b3sum --no-names " + path.string());
  return out.substr(0, out.find_first_of("\n "));
}

std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  test_support::TempDir dir("attachment-id");
  const auto path = dir.file("id");
  test_support::write_file(path, bytes);
  auto out = test_support::run_checked("basenc --base64url -w 0 " + path.string());
  while (!out.empty() && (out.back() == '\n' || out.back() == '=')) out.pop_back();
  return out;
}

std::vector<std::uint8_t> pseudo_random(std::size_t n) {
  std::mt19937 gen(static_cast<std::uint32_t>(n));
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

TEST(ContentIdTest, IdIsBlake3OfContentAndLengthAsB3sumComputesIt) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> content;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {0x61}},
      {"1 KiB", pseudo_random(1024)},
      {"10 MiB", pseudo_random(10u << 20)},
      {"abc", {'a', 'b', 'c'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = id_and_len_of(c.content);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->len, c.content.size());
    const auto bytes = got->id.bytes();
    // One type tag (17, BLAKE3) and the 32-byte digest: a 34-byte envelope.
    ASSERT_EQ(bytes.size(), 34u);
    EXPECT_EQ(test_support::hex(bytes.subspan(2)), b3sum_of(with_length(c.content)));
    EXPECT_EQ(got->id.to_string(), base64url_unpadded(bytes));
    // Pieces of any size give the same id as one pass.
    ContentHasher pieces;
    for (std::size_t at = 0; at < c.content.size(); at += 7777) {
      pieces.update(std::span<const std::uint8_t>(c.content).subspan(at, std::min<std::size_t>(7777, c.content.size() - at)));
    }
    auto again = std::move(pieces).finish();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id, got->id);
  }
}

TEST(ContentIdTest, AbcHashesItsThreeBytesThenTheirLength) {
  // The input the digest is taken over: "abc" then 03 00 00 00 00 00 00 00.
  const std::vector<std::uint8_t> input = {'a', 'b', 'c', 3, 0, 0, 0, 0, 0, 0, 0};
  auto got = id_and_len_of(std::vector<std::uint8_t>{'a', 'b', 'c'});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(test_support::hex(got->id.bytes().subspan(2)), b3sum_of(input));
  // The same bytes without the length give another digest: the length is hashed, not appended.
  EXPECT_NE(test_support::hex(got->id.bytes().subspan(2)), b3sum_of({'a', 'b', 'c'}));
}

TEST(ContentIdTest, InternalPathIsTheShardOfSixCharactersThenTheWholeText) {
  for (std::size_t n : {0u, 1u, 100u}) {
    auto got = id_and_len_of(pseudo_random(n));
    ASSERT_TRUE(got.has_value());
    const std::string text = got->id.to_string();
    const auto path = Attachments::internal_attachment_path(got->id);
    EXPECT_EQ(path, std::filesystem::path(text.substr(0, 6)) / text);
    EXPECT_EQ(std::distance(path.begin(), path.end()), 2);
  }
}

}  // namespace
}  // namespace zelto::peer::attachments
