#include "sync_docs/machine/inbound_sync/streamer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "sync_docs/machine/inbound_sync/inbound_test_support.h"
#include "test_support/temp_dir.h"

namespace zelto::sync_docs::machine::inbound_sync {
namespace {

using testing::Bytes;

// One receiving file on a real blob store, in its own directory.
class InboundStreamerTest : public ::testing::Test {
 protected:
  InboundStreamerTest() : host_(2) {
    blob_storage::BlobStoreConfig c;
    c.working_dir = dir_.path() / "blobs";
    c.temp_dir = dir_.path() / "tmp";
    c.registry = host_.registry();
    std::filesystem::create_directories(*c.working_dir);
    std::filesystem::create_directories(*c.temp_dir);
    auto store = host_.run(blob_storage::DynamicBlobStore::create(
        std::move(c).dyn_storage_choice(blob_storage::DynStorageChoice::fs())));
    EXPECT_TRUE(store.has_value());
    store_.emplace(std::move(*store));
  }

  storage::UpdateFile file() const { return storage::UpdateFile(*store_, "inbound_00001"); }
  std::filesystem::path on_disk() const { return dir_.path() / "blobs" / "inbound_00001"; }
  void write(const Bytes& b) const { test_support::write_file(on_disk(), b); }
  Bytes read() const { return test_support::read_file(on_disk()); }

  std::expected<InboundStreamer, InboundStreamError> open(std::uint64_t expected, std::uint64_t total) {
    return host_.run(InboundStreamer::open(file(), expected, total));
  }
  std::expected<StreamProgress, InboundStreamError> receive(InboundStreamer& s, std::uint64_t offset, const Bytes& b) {
    return host_.run(s.receive(offset, b));
  }

  static Bytes run_of(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
  }

  test_support::TempDir dir_{"zelto-inbound-streamer"};
  configuration::test_host::Host host_;
  std::optional<blob_storage::DynamicBlobStore> store_;
};

TEST_F(InboundStreamerTest, ChunksAppendAtTheBytesHeldAndNeverLeaveAGap) {
  // The file holds bytes 0..99 (value = position), of a 200-byte file.
  struct Case {
    std::uint64_t offset;
    std::size_t len;
    std::optional<std::string> error;  // the stream error's text
    std::uint64_t held_after;
  };
  const Case cases[] = {
      // Overlapping chunk: its first 40 bytes are already held; the last 10 land at 100.
      {60, 50, {}, 110},
      {100, 0, {}, 100},
      {0, 100, {}, 100},
      {120, 5, "gap in inbound data: expected offset = 100, received offset = 120", 100},
      {101, 0, "gap in inbound data: expected offset = 100, received offset = 101", 100},
      {20, 30,
       "received inbound data ending before the current expected offset: expected offset = 100, received range: "
       "20..50",
       100},
      {99, 0,
       "received inbound data ending before the current expected offset: expected offset = 100, received range: "
       "99..99",
       100},
      {100, 100, {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("chunk at {} of {} bytes", c.offset, c.len));
    write(run_of(100, 0));
    auto s = open(100, 200);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_EQ(s->offset(), 100u);
    auto r = receive(*s, c.offset, run_of(c.len, static_cast<std::uint8_t>(c.offset)));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.held_after == 200 ? StreamProgress::Complete : StreamProgress::Partial);
    }
    EXPECT_EQ(s->offset(), c.held_after);
    // Whatever was accepted continues the file byte for byte.
    EXPECT_EQ(read(), run_of(c.held_after, 0));
  }
}

TEST_F(InboundStreamerTest, TheFirstChunkCreatesTheFileAndLaterOnesNeedIt) {
  ASSERT_FALSE(std::filesystem::exists(on_disk()));
  auto s = open(0, 6);
  ASSERT_TRUE(s.has_value());
  auto first = receive(*s, 0, testing::bytes_of("abc"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, StreamProgress::Partial);
  EXPECT_EQ(read(), testing::bytes_of("abc"));

  std::filesystem::remove(on_disk());
  auto later = receive(*s, 3, testing::bytes_of("def"));
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().is<InboundStreamError::UnexpectedDeletion>());
  EXPECT_EQ(later.error().message(), "cannot append inbound data; target path was deleted");
  EXPECT_FALSE(std::filesystem::exists(on_disk()));

  // An empty file is complete with its first, empty chunk.
  auto empty = open(0, 0);
  ASSERT_TRUE(empty.has_value());
  auto done = receive(*empty, 0, {});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, StreamProgress::Complete);
  EXPECT_TRUE(std::filesystem::exists(on_disk()));
}

TEST_F(InboundStreamerTest, OpeningContinuesFromWhatTheFileHolds) {
  struct Case {
    std::optional<std::size_t> on_disk;  // none: no file
    std::uint64_t expected;
    std::uint64_t total;
    std::optional<std::string> error;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {{}, 0, 10, {}, 0},
      {{}, 7, 10, {}, 0},
      {4, 4, 10, {}, 4},
      {4, 9, 10, {}, 4},
      {5, 4, 10, "size after appending inbound data did not match expectation: expected = 4, actual = 5", 0},
      // A file holding more than the whole update can never complete.
      {12, 12, 10, "size after appending inbound data did not match expectation: expected = 10, actual = 12", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("file {} expected {} total {}", c.on_disk ? std::to_string(*c.on_disk) : "none", c.expected,
                             c.total));
    std::filesystem::remove(on_disk());
    if (c.on_disk) write(run_of(*c.on_disk, 0));
    auto s = open(c.expected, c.total);
    if (c.error) {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(s.error().is<InboundStreamError::UnexpectedSize>());
      EXPECT_EQ(s.error().message(), *c.error);
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(s->offset(), c.offset);
      EXPECT_EQ(s->total_size(), c.total);
    }
  }
}

TEST(InboundStreamErrors, TextsAndDebugForms) {
  struct Case {
    InboundStreamError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {InboundStreamError::GapFound{100, 120}, "gap in inbound data: expected offset = 100, received offset = 120",
       "GapFound { expected_offset: 100, received_offset: 120 }"},
      {InboundStreamError::BacktrackingChunk{100, 20, 50},
       "received inbound data ending before the current expected offset: expected offset = 100, received range: 20..50",
       "BacktrackingChunk { expected_offset: 100, received_offset: 20, received_range_end: 50 }"},
      {InboundStreamError::UnexpectedSize{110, 90},
       "size after appending inbound data did not match expectation: expected = 110, actual = 90",
       "UnexpectedSize { expected: 110, actual: 90 }"},
      {InboundStreamError::UnexpectedDeletion{}, "cannot append inbound data; target path was deleted",
       "UnexpectedDeletion"},
      {InboundStreamError::AppendFailed{blob_storage::BlobStoreError::invalid_config("no disk")},
       "failed to append inbound data: " + blob_storage::BlobStoreError::invalid_config("no disk").message(),
       "AppendFailed(" + std::string(blob_storage::BlobStoreError::invalid_config("no disk").variant_name()) + "(\"" +
           blob_storage::BlobStoreError::invalid_config("no disk").message() + "\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source().has_value(), c.error.is<InboundStreamError::AppendFailed>());
  }
}

}  // namespace
}  // namespace zelto::sync_docs::machine::inbound_sync
