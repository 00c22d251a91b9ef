/*
 * Runs the port and its state machine against a real store opened in a test environment, with the
 * test playing the remote by handing in messages and reading the replies. One test serves a linked
 * attachment, refuses an unlinked one and checks that a remote has one machine at a time. The
 * other queues an incomplete record, answers the request it causes and expects a complete record.
 * Helpers write the metadata directly, each in its own transaction, so their results must be
 * checked before a machine relies on them.
 */
#include "peer/transfer/peer/component_port.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "peer/attachments/attachments_test_support.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/model_test_support.h"
#include "peer/transfer/peer/attachments_peer_test_support.h"

namespace zelto::peer::transfer {
namespace component_port_test {

namespace msg = transfer::message;
using attachments::Attachment;
using attachments::Attachments;
using attachments::testing::ComponentEnv;
using attachments::testing::test_peer;
using testing::FakePermission;
using testing::pattern;

// The id of `bytes` as the b3sum tool hashes them: the BLAKE3 digest of the content followed by
// its length (8 bytes, little-endian), in the id envelope.
AttachmentId id_by_b3sum(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& dir) {
  // Goes through an outside tool so that the expected id does not depend on the store's own
  // hashing. The tool must be on the path, and `dir` must be writable.
  auto file = dir / "content.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::uint64_t n = bytes.size();
    // Writes the lowest byte first: a length of 3000 is 0x0BB8, so the file ends in B8 0B and six
    // zero bytes.
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("b3sum did not start");
  // One byte more than the 64 digits read, and zeroed, so the text stays terminated.
  char hex[65] = {};
  auto got = fread(hex, 1, 64, p);
  pclose(p);
  if (got != 64) throw std::runtime_error("b3sum gave no digest");
  std::vector<std::uint8_t> digest;
  for (int i = 0; i < 32; ++i) {
    // Two digits make one byte: for i = 1 the digits at positions 2 and 3 are parsed as base 16.
    digest.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16)));
  }
  return attachments::testing::blake3_id(digest);
}

// True only if the link was added and the commit succeeded; an attachment is served only through
// such a link.
runtime::Task<bool> link(std::shared_ptr<Attachments> a, AttachmentId id) {
  auto txn = co_await a->metadata().write_transaction();
  if (!txn) co_return false;
  auto doc = types::DocumentId::from_trusted_str("doc1");
  if (!co_await a->metadata().add_link(**txn, id, "cars", doc)) co_return false;
  co_return bool(co_await (*txn)->commit());
}

// Saves the record and its queue entry in one transaction, so the queue cannot name an id whose
// record was not stored. No content is written; only the length is known.
runtime::Task<bool> queue_incomplete(std::shared_ptr<Attachments> a, AttachmentId id, std::uint64_t len) {
  auto txn = co_await a->metadata().write_transaction();
  if (!txn) co_return false;
  if (!co_await a->metadata().save_attachment(**txn, id, Attachment(len))) co_return false;
  if (!co_await a->metadata().enqueue(**txn, id)) co_return false;
  co_return bool(co_await (*txn)->commit());
}

// An empty result stands for a failed read as well as for a missing record.
runtime::Task<std::optional<Attachment>> stored(std::shared_ptr<Attachments> a, AttachmentId id) {
  auto txn = co_await a->metadata().read_transaction();
  if (!txn) co_return std::nullopt;
  auto record = co_await a->metadata().get_attachment(**txn, id);
  if (!record) co_return std::nullopt;
  co_return *record;
}

TEST(ComponentPort, OneMachinePerRemoteServingOnlyWhatADocumentLinks) {
  ComponentEnv env;
  auto component = env.open();
  auto bytes = pattern(5000, 3);
  auto made = env.run(component->new_attachment_from_source(attachments::BytesSource{bytes}));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto id = made->id();
  auto other_bytes = pattern(10, 9);
  auto other = env.run(component->new_attachment_from_source(attachments::BytesSource{other_bytes}));
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(env.run(link(component, id)));

  auto remote = test_peer(7);
  auto peer = component->create_peer(remote);
  ASSERT_TRUE(peer.has_value()) << peer.error().message();
  auto again = component->create_peer(remote);
  ASSERT_FALSE(again.has_value());
  // The first machine is still alive here, so its registration blocks the second.
  EXPECT_EQ(again.error().kind(), PeerError::Kind::PeerAlreadyExists);

  FakePermission permission;
  auto request = detail::get_message(id, {{0, 5000}});
  ASSERT_TRUE(env.run((*peer)->receive_message(std::move(request), permission)));
  std::vector<std::uint8_t> got;
  // The limit of 10 makes a transfer that never ends fail the comparison below instead of hanging
  // the test.
  for (int i = 0; i < 10 && (*peer)->outbound().has_value(); ++i) {
    auto m = env.run((*peer)->next_message(2048));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    ASSERT_TRUE(m->has_value());
    if (const auto* c = (*m)->get_if<msg::AttachmentChunkPayload>()) {
      // Each chunk must start where the collected bytes end, which rules out gaps, overlaps and
      // reordering.
      EXPECT_EQ(c->offset, got.size());
      auto v = c->chunk.view();
      got.insert(got.end(), v.begin(), v.end());
    }
  }
  EXPECT_EQ(got, bytes);
  // The finished transfer must give its slot back in the counter shared by all remotes.
  EXPECT_EQ(component->active_outbound_transfers().load(), 0u);

  // Held, but linked by no document: not served.
  auto unlinked = detail::get_message(other->id(), {{0, 10}});
  ASSERT_TRUE(env.run((*peer)->receive_message(std::move(unlinked), permission)));
  auto refusal = env.run((*peer)->next_message(2048));
  ASSERT_TRUE(refusal.has_value() && refusal->has_value());
  const auto* err = (*refusal)->get_if<msg::AttachmentErrPayload>();
  ASSERT_NE(err, nullptr) << (*refusal)->debug();
  EXPECT_EQ(err->err, msg::AttachmentErrorKind::NotFound);

  // Resets the unique_ptr inside the expected, which destroys the machine; the remote must then be
  // free to register again.
  peer->reset();
  EXPECT_TRUE(component->create_peer(remote).has_value());
}

TEST(ComponentPort, FetchesAQueuedAttachmentAndVerifiesIt) {
  ComponentEnv env;
  // Queued in the background class, which is fetched only with automatic fetching on.
  ASSERT_TRUE(env.params().set<bool>("attachments_auto_fetch", true).has_value());
  auto component = env.open();
  auto bytes = pattern(3000, 5);
  auto id = id_by_b3sum(bytes, env.root());
  ASSERT_TRUE(env.run(queue_incomplete(component, id, bytes.size())));

  auto peer = component->create_peer(test_peer(8));
  ASSERT_TRUE(peer.has_value());
  std::optional<msg::AttachmentGetPayload> request;
  // The machine may return nothing or another kind of message before its request, so up to four
  // turns are allowed.
  for (int i = 0; i < 4 && !request; ++i) {
    auto m = env.run((*peer)->next_message(2048));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    if (!m->has_value()) continue;
    if (const auto* g = (*m)->get_if<msg::AttachmentGetPayload>()) request = *g;
  }
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->id, id);
  // Nothing is held yet, so the whole length is asked for as one (offset, length) range.
  EXPECT_EQ(request->ranges, (std::vector<msg::ByteRange>{{0, 3000}}));

  FakePermission permission;
  // Splits the content at 1000: this chunk covers bytes 0 to 999, the next one 1000 to 2999. Only
  // the second can complete the attachment.
  auto first = detail::chunk_message(id, 0, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 1000));
  ASSERT_TRUE(env.run((*peer)->receive_message(std::move(first), permission)));
  auto rest = detail::chunk_message(id, 1000, std::vector<std::uint8_t>(bytes.begin() + 1000, bytes.end()));
  ASSERT_TRUE(env.run((*peer)->receive_message(std::move(rest), permission)));
  EXPECT_FALSE((*peer)->inbound().has_value());
  auto record = env.run(stored(component, id));
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->is_complete());
}

}  // namespace component_port_test
}  // namespace zelto::peer::transfer
