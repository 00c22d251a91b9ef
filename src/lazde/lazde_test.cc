#include "lazde/lazde.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"

namespace zelto::lazde {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Doc = std::map<std::string, std::uint32_t>;

std::atomic<int> g_decodes{0};
std::atomic<int> g_encodes{0};

// Documents resting as archives: decoding validates and converts, encoding archives anew.
struct ArchiveCodec {
  static std::expected<Doc, archive::Error> deserialize(const Bytes& b) {
    ++g_decodes;
    return archive::from_archive<Doc>(b);
  }
  static std::expected<Bytes, archive::Error> serialize(const Doc& d) {
    ++g_encodes;
    return archive::to_archive(d);
  }
};

using Holder = Lazde<Bytes, Doc, ArchiveCodec>;

class LazdeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_decodes = 0;
    g_encodes = 0;
  }

  // Trace events, scaled to what the build compiles in: trace call sites fold to nothing
  // below the static maximum level, so then every count is zero.
  int events(std::string_view message) const {
    auto ev = sink_->events();
    return static_cast<int>(std::count_if(ev.begin(), ev.end(), [&](const auto& e) {
      return e.target == "lazde" && e.message == message;
    }));
  }
  static int traced(int n) { return logging::kStaticMaxLevel >= logging::Level::Trace ? n : 0; }

  static Bytes sample_input() {
    // A valid archive preceded by bytes nothing refers to: decoding and re-encoding it would
    // not give the same bytes, so only an untouched input can come back unchanged.
    Bytes b = {0xde, 0xad};
    Bytes a = archive::to_archive(Doc{{"alpha", 1}, {"a longer key name", 2}}).value();
    b.insert(b.end(), a.begin(), a.end());
    return b;
  }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

TEST_F(LazdeTest, UntouchedInputGoesOutUnchangedWithoutDecoding) {
  const Bytes in = sample_input();
  Holder h = Holder::protect(in);
  EXPECT_EQ(events("protecting still-serialized input with lazy deserialization wrapper"), traced(1));
  Holder passed_on = std::move(h);
  auto out = std::move(passed_on).into_serialized();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, in);
  EXPECT_EQ(g_decodes, 0);
  EXPECT_EQ(g_encodes, 0);
  EXPECT_EQ(events("deserializing value now"), 0);
}

// A move, by construction or by assignment, carries the input and the value over in every state
// and leaves the source with neither, without decoding.
TEST_F(LazdeTest, MovesCarryBothPartsAndEmptyTheSource) {
  const Bytes in = sample_input();
  for (int state = 0; state < 3; ++state) {
    for (bool assign : {false, true}) {
      SCOPED_TRACE(std::to_string(state) + (assign ? " assigned" : " constructed"));
      Holder src = state == 0 ? Holder::protect(in) : state == 1 ? Holder::protect(in) : Holder::wrap(Doc{{"x", 9}});
      if (state == 1) {
        ASSERT_TRUE(src.ensure_deserialized());
      }
      const int decodes = g_decodes;
      Holder dst = Holder::wrap(Doc{});
      if (assign) {
        dst = std::move(src);
      } else {
        Holder moved(std::move(src));
        dst = Holder(std::move(moved));
      }
      EXPECT_EQ(src.input(), nullptr);               // NOLINT: the moved-from state is the point
      EXPECT_EQ(src.value_if_deserialized(), nullptr);  // NOLINT
      EXPECT_EQ(dst.input() != nullptr, state != 2);
      if (state != 2) {
        EXPECT_EQ(*dst.input(), in);
      }
      EXPECT_EQ(dst.is_deserialized(), state != 0);
      if (state == 2) {
        EXPECT_EQ(dst.value_if_deserialized()->at("x"), 9u);
      }
      EXPECT_EQ(g_decodes, decodes);
    }
  }
}

TEST_F(LazdeTest, DecodedForReadingStillWritesTheInputBack) {
  const Bytes in = sample_input();
  Holder h = Holder::protect(in);
  auto v = h.ensure_deserialized();
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->at("alpha"), 1u);
  auto again = h.ensure_deserialized();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(g_decodes, 1);
  EXPECT_EQ(events("deserializing value now"), traced(1));
  ASSERT_NE(h.input(), nullptr);
  auto out = std::move(h).into_serialized();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, in);
  EXPECT_EQ(g_encodes, 0);
}

TEST_F(LazdeTest, IntoDeserializedReportsWhetherItDecoded) {
  {
    Holder h = Holder::protect(sample_input());
    ASSERT_TRUE(h.ensure_deserialized());
    auto r = std::move(h).into_deserialized_did_deserialize();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->second);
    EXPECT_EQ(r->first.size(), 2u);
  }
  {
    auto r = Holder::protect(sample_input()).into_deserialized_did_deserialize();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->second);
  }
  {
    auto r = Holder::wrap(Doc{{"x", 9}}).into_deserialized_did_deserialize();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->second);
    EXPECT_EQ(r->first.at("x"), 9u);
    EXPECT_EQ(events("wrapping deserialized value in lazy deserialization wrapper"), traced(1));
  }
  EXPECT_EQ(g_decodes, 2);
}

TEST_F(LazdeTest, ChangedValueIsEncodedAnew) {
  Holder h = Holder::protect(sample_input());
  auto v = h.deserialized_mut();
  ASSERT_TRUE(v);
  (**v)["beta"] = 3;
  EXPECT_EQ(h.input(), nullptr);
  EXPECT_EQ(events("re-serializing deserialized value"), 0);
  auto out = std::move(h).into_serialized();
  ASSERT_TRUE(out);
  EXPECT_EQ(events("re-serializing deserialized value"), traced(1));
  EXPECT_EQ(g_encodes, 1);
  auto back = archive::from_archive<Doc>(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("beta"), 3u);
  EXPECT_EQ(back->size(), 3u);
}

TEST_F(LazdeTest, ProtectWrapKeepsBoth) {
  const Bytes in = sample_input();
  Holder h = Holder::protect_wrap(in, Doc{{"alpha", 1}, {"a longer key name", 2}});
  EXPECT_EQ(events("protecting (and wrapping) with lazy deserialization wrapper"), traced(1));
  EXPECT_TRUE(h.is_deserialized());
  ASSERT_TRUE(h.ensure_deserialized());
  EXPECT_EQ(g_decodes, 0);
  EXPECT_EQ(*std::move(h).into_serialized(), in);
}

TEST_F(LazdeTest, FailedDecodeLeavesTheInputAndRetries) {
  Bytes broken = archive::to_archive(Doc{{"k", 1}}).value();
  broken.back() = 0x7f;  // the map's count now reaches far past the buffer
  Holder h = Holder::protect(broken);
  auto r = h.ensure_deserialized();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), archive::Error::kOverflow);
  EXPECT_FALSE(h.is_deserialized());
  ASSERT_NE(h.input(), nullptr);
  EXPECT_FALSE(h.ensure_deserialized());
  EXPECT_EQ(g_decodes, 2);
  EXPECT_FALSE(h.deserialized_mut());
  ASSERT_NE(h.input(), nullptr);  // still serialised only
  auto out = std::move(h).into_serialized();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, broken);

  EXPECT_FALSE(Holder::protect(broken).into_deserialized_did_deserialize());
}

TEST_F(LazdeTest, CloningNeverDecodes) {
  Holder h = Holder::protect(sample_input());
  Holder c = h;
  EXPECT_EQ(g_decodes, 0);
  EXPECT_FALSE(c.is_deserialized());
  ASSERT_TRUE(c.ensure_deserialized());
  EXPECT_EQ(g_decodes, 1);
  EXPECT_FALSE(h.is_deserialized());  // the original decodes on its own first access
  ASSERT_TRUE(h.ensure_deserialized());
  EXPECT_EQ(g_decodes, 2);
  Holder d = h;  // a decoded holder's clone carries the value
  EXPECT_TRUE(d.is_deserialized());
  EXPECT_EQ(g_decodes, 2);
  EXPECT_NE(d.debug().find("Lazde { input: Some("), std::string::npos);
  EXPECT_NE(Holder::protect(Bytes{1}).debug().find("value: <uninit>"), std::string::npos);
}

TEST_F(LazdeTest, ConcurrentReadersDecodeOnce) {
  Holder h = Holder::protect(sample_input());
  std::vector<const Doc*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = h.ensure_deserialized();
      if (r) seen[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_decodes, 1);
  for (auto* p : seen) EXPECT_EQ(p, h.value_if_deserialized());
}

// A serialised form that borrows its bytes from a larger buffer, as envelopes decoded from a
// received message do.
struct BorrowedCodec {
  static std::expected<Doc, archive::Error> deserialize(const std::span<const std::uint8_t>& b) {
    return archive::from_archive<Doc>(b);
  }
  static std::expected<std::span<const std::uint8_t>, archive::Error> serialize(const Doc&) {
    return std::unexpected(archive::Error::kUnsupported);  // a borrowed form cannot be produced anew
  }
};

TEST(LazdeBorrowed, CloneKeepsBorrowingTheSameBytes) {
  const Bytes message = archive::to_archive(Doc{{"k", 5}}).value();
  using B = Lazde<std::span<const std::uint8_t>, Doc, BorrowedCodec>;
  B h = B::protect(std::span<const std::uint8_t>(message));
  B c = h;
  ASSERT_NE(c.input(), nullptr);
  EXPECT_EQ(c.input()->data(), message.data());
  auto v = c.ensure_deserialized();
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->at("k"), 5u);
  auto out = std::move(c).into_serialized();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data(), message.data());
  // Once changed, the value must be encoded anew, and the encoder's error comes back.
  ASSERT_TRUE(h.deserialized_mut());
  EXPECT_EQ(std::move(h).into_serialized().error(), archive::Error::kUnsupported);
}

TEST(LazdeDeath, HolderWithNeitherInputNorValueIsABrokenInvariant) {
  EXPECT_DEATH(
      {
        Holder h = Holder::wrap(Doc{});
        Holder taken = std::move(h);
        (void)std::move(h).into_serialized();  // NOLINT(bugprone-use-after-move)
      },
      "inconsistent internal state in Lazde: no input or value");
}

}  // namespace
}  // namespace zelto::lazde
