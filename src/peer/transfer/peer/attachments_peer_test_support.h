// For tests: an attachment store of plain maps behind the transfer state machine's port, on the
// virtual clock, with the parameter store the machine reads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "configuration/host_test_support.h"
#include "configuration/store.h"
#include "logging/test_sink.h"
#include "metrics/test_support.h"
#include "peer/attachments/model/model_test_support.h"
#include "peer/transfer/message/codec.h"
#include "peer/transfer/peer/attachments_peer.h"
#include "peer/transfer/peer/peer_port.h"
#include "runtime/channel.h"
#include "time/virtual_time.h"

namespace zelto::peer::transfer::testing {

// An id of the BLAKE3 form whose digest is `n` repeated.
inline AttachmentId test_id(std::uint8_t n) { return attachments::testing::filled_id(n); }

// The id is the decimal text of `n`, so test_doc(7) has the string "7".
inline types::DocumentId test_doc(int n) {
  return types::DocumentId::from_trusted_str(std::to_string(n));
}

// One attachment of the fake store: its content and which ranges of it are held.
struct FakeRecord {
  // Always as long as the whole attachment, since its size is the length that views report; bytes
  // outside `valid` are only placeholders.
  std::vector<std::uint8_t> content;
  // Each pair is an offset and a length, not a start and an end.
  std::vector<ByteRange> valid;  // sorted, disjoint
  // Set when dequeue_incomplete hands the id out; cleared by return_to_queue_if_incomplete or by
  // the update that completes the attachment.
  bool inflight = false;
  std::vector<AttachmentLink> links;
};

// A snapshot: it holds its own copy of the ranges, so a view taken before an update keeps
// reporting the old state. A new view is needed to see the change.
class FakeView final : public AttachmentView {
 public:
  FakeView(AttachmentId id, std::uint64_t len, std::vector<ByteRange> valid)
      : id_(std::move(id)), len_(len), valid_(std::move(valid)) {}
  const AttachmentId& id() const override { return id_; }
  std::uint64_t len() const override { return len_; }
  std::uint64_t valid_len() const override {
    std::uint64_t n = 0;
    for (auto& r : valid_) n += r.second;
    return n;
  }
  // An attachment of length zero counts as complete without any held range.
  bool is_complete() const override { return valid_len() == len_; }
  // Walks the held ranges and emits the gaps before, between and after them. With length 100 and
  // held {10,20} and {50,10}, the result is {0,10}, {30,20} and {60,40}. This relies on the ranges
  // being sorted, disjoint and within the length, because the subtractions are unsigned.
  std::vector<ByteRange> missing_ranges() const override {
    std::vector<ByteRange> out;
    std::uint64_t cur = 0;
    for (auto& r : valid_) {
      if (r.first > cur) out.emplace_back(cur, r.first - cur);
      cur = r.first + r.second;
    }
    if (cur != len_) out.emplace_back(cur, len_ - cur);
    return out;
  }
  // Finds the first held range that ends after `offset` and clips it to the window from `offset`
  // to `offset + max`. The window is counted from `offset`, not from where the held bytes begin:
  // with {10,20} held, offset 0 and max 15 give {10,5}.
  ByteRange valid_range(std::uint64_t offset, std::uint64_t max) const override {
    for (auto& r : valid_) {
      if (r.first + r.second > offset) {
        auto s = std::max(r.first, offset);
        auto e = std::min(r.first + r.second, offset + max);
        // When the next held range begins at or past the window's end, the length is 0 but the
        // start still tells where held bytes resume: offset 0 and max 5 with {10,20} held give
        // {10,0}.
        return e > s ? ByteRange{s, e - s} : ByteRange{s, 0};
      }
    }
    return {offset, 0};
  }

 private:
  AttachmentId id_;
  std::uint64_t len_;
  std::vector<ByteRange> valid_;
};

// Unfiltered, or an explicit set the test decides.
class FakeRemote final : public RemoteAvailabilityView {
 public:
  FakeRemote() = default;
  // An empty set still filters: such a view admits no id until add_id is called.
  explicit FakeRemote(std::set<AttachmentId> ids) : unfiltered_(false), ids_(std::move(ids)) {}
  bool is_unfiltered() const override { return unfiltered_; }
  bool may_contain(const AttachmentId& id) const override { return unfiltered_ || ids_.contains(id); }
  void add_id(const AttachmentId& id) override {
    if (!unfiltered_) ids_.insert(id);
  }

 private:
  bool unfiltered_ = true;
  std::set<AttachmentId> ids_;
};

// Multiplying by 7 alone would repeat every 256 bytes; the `i >> 8` term shifts each block by one,
// so data placed 256 bytes off is noticed. With seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is
// 2.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// The port's methods are const, so the state they change or record is mutable.
class FakePort final : public PeerPort {
 public:
  explicit FakePort(const configuration::ParameterStore& params) : params_(params) {}

  // ---- the test's side
  mutable std::map<AttachmentId, FakeRecord> records;
  mutable std::vector<AttachmentId> queue;  // fetch order
  mutable std::atomic<std::uint64_t> active{0};
  mutable std::vector<std::string> calls;
  // Records every call of return_to_queue_if_incomplete, including those that queue nothing.
  mutable std::vector<AttachmentId> returned_to_queue;
  mutable std::vector<AttachmentId> sent_to_worker;
  // Filled before any check, so failed and refused writes appear here too.
  mutable std::vector<std::pair<std::uint64_t, std::size_t>> updates;  // offset, length
  mutable int progress_notifications = 0;
  mutable int reads = 0;
  mutable std::optional<types::PeerId> deregistered;
  // While one of these errors is set, every call of its method fails with a copy of it; the test
  // must reset it to let calls succeed again.
  mutable std::optional<PeerError> fail_links;
  mutable std::optional<PeerError> fail_read;
  mutable std::optional<PeerError> fail_update;
  // Encoded filters the test decodes: the first byte lists how many ids follow as test ids.
  mutable LocalAvailabilityChanges local{std::vector<AttachmentId>{}, 0};
  bool filter_enabled = false;
  bool incomplete_backoff_enabled = true;
  // The port itself never sends on these two channels, even when it changes `queue`; a test that
  // wants subscribers woken must send.
  runtime::watch::Sender<std::uint64_t> queue_tx = runtime::watch::channel<std::uint64_t>(0).first;
  runtime::watch::Sender<std::uint64_t> avail_tx = runtime::watch::channel<std::uint64_t>(0).first;

  // Replaces any earlier record for the id and clears its inflight mark. It doesn't touch `queue`,
  // so an id to be fetched must be queued separately, and `valid` is stored as given, so it must
  // already be sorted and disjoint.
  void add(const AttachmentId& id, std::vector<std::uint8_t> content, std::vector<ByteRange> valid,
           std::vector<AttachmentLink> links = {}) {
    records[id] = FakeRecord{std::move(content), std::move(valid), false, std::move(links)};
  }
  void add_complete(const AttachmentId& id, std::size_t len, std::vector<AttachmentLink> links = {}) {
    // Empty content gets no range at all, which keeps zero-length ranges out of `valid`.
    add(id, pattern(len), len ? std::vector<ByteRange>{{0, len}} : std::vector<ByteRange>{}, std::move(links));
  }

  // ---- the port
  const types::PeerId& local_peer_id() const override { return local_; }
  const configuration::ParameterStore& parameters() const override { return params_; }
  bool availability_filter_enabled() const override { return filter_enabled; }
  bool outbound_data_incomplete_backoff_enabled() const override { return incomplete_backoff_enabled; }
  std::atomic<std::uint64_t>& active_outbound() const override { return active; }
  ChangeWatch subscribe_queue_changes() const override { return ChangeWatch(queue_tx.subscribe()); }
  ChangeWatch subscribe_availability_changes() const override { return ChangeWatch(avail_tx.subscribe()); }
  std::unique_ptr<RemoteAvailabilityView> unfiltered_remote_availability() const override {
    return std::make_unique<FakeRemote>();
  }
  PeerResult<std::unique_ptr<RemoteAvailabilityView>> decode_remote_availability(
      const std::vector<std::uint8_t>& data) const override {
    // The count must match the bytes that follow exactly: {2,5,9} yields test_id(5) and
    // test_id(9), {0} is a filter that admits nothing, and {3,5,9} or no data is an error.
    if (data.empty() || data[0] + 1u != data.size()) return std::unexpected(PeerError::other("Unknown avalability data"));
    std::set<AttachmentId> ids;
    for (std::size_t i = 1; i < data.size(); ++i) ids.insert(test_id(data[i]));
    return std::make_unique<FakeRemote>(std::move(ids));
  }
  // The cursor is only logged and doesn't select what is returned. The changes set by the test are
  // delivered once: later calls get an empty list until the test sets `local` again.
  runtime::Task<LocalAvailabilityChanges> local_availability_changes(std::optional<std::uint64_t> cursor) const override {
    calls.push_back("availability " + (cursor ? std::to_string(*cursor) : std::string("none")));
    LocalAvailabilityChanges out = local;
    local.changes = std::vector<AttachmentId>{};
    co_return out;
  }
  runtime::Task<PeerResult<AttachmentRef>> dequeue_incomplete(const Backoffs& backoffs,
                                                              const RemoteAvailabilityView& remote) const override {
    // Takes the first id that is neither held back by a backoff nor excluded by the remote's
    // filter. Skipped ids keep their place for a later call.
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!backoff_allows(backoffs, *it) || !remote.may_contain(*it)) continue;
      // Copied first, because erasing the element invalidates the iterator.
      auto id = *it;
      queue.erase(it);
      // An id queued without a record gets an empty one here, so the view below finds it and
      // reports a complete attachment of length zero.
      records[id].inflight = true;
      co_return view(id);
    }
    co_return AttachmentRef{};
  }
  // Unlike dequeuing, this leaves the inflight mark and the queue alone; an unknown id gives an
  // empty reference.
  runtime::Task<PeerResult<AttachmentRef>> get_attachment_for_transfer(const AttachmentId& id) const override {
    co_return records.contains(id) ? view(id) : AttachmentRef{};
  }
  runtime::Task<PeerResult<base::HeadroomBytes>> read_exact(const AttachmentId& id, std::uint64_t offset,
                                                           std::uint64_t len) const override {
    // Counted before the failure check, so failed reads are included.
    ++reads;
    if (fail_read) co_return std::unexpected(*fail_read);
    // Throws for an unknown id. Only the content's length is checked below, not `valid`, so a
    // range that isn't held reads as whatever the buffer contains.
    auto& c = records.at(id).content;
    EXPECT_LE(offset + len, c.size());
    co_return base::HeadroomBytes::copy_of(std::span<const std::uint8_t>(c).subspan(offset, len),
                                           message::kChunkHeadRoom);
  }
  runtime::Task<PeerResult<bool>> return_to_queue_if_incomplete(const AttachmentId& id) const override {
    returned_to_queue.push_back(id);
    auto it = records.find(id);
    if (it == records.end()) co_return false;
    // Cleared before the completeness check, so a complete attachment also stops being inflight
    // though it isn't queued.
    it->second.inflight = false;
    if (view(id)->is_complete()) co_return false;
    // Goes to the back, behind ids that are already waiting.
    queue.push_back(id);
    co_return true;
  }
  // Only records the request; the queue and the inflight mark stay as they were.
  void send_return_to_queue_if_incomplete(const AttachmentId& id) const override { sent_to_worker.push_back(id); }
  runtime::Task<PeerResult<UpdateOutcome>> update_attachment(const AttachmentId& id, std::uint64_t offset,
                                                             blob_storage::BytePieces bytes) const override {
    updates.emplace_back(offset, bytes.size());
    if (fail_update) co_return std::unexpected(*fail_update);
    auto it = records.find(id);
    UpdateOutcome out;
    if (it == records.end()) co_return out;
    auto& r = it->second;
    out.attachment = view(id);
    // A write that would pass the end is refused whole: 10 bytes at offset 95 of 100 change
    // nothing, and the outcome carries the current view with `written` left at its default.
    if (offset + bytes.size() > r.content.size()) co_return out;
    auto at = r.content.begin() + static_cast<std::ptrdiff_t>(offset);
    // std::copy returns the position after the last byte written, so the pieces land one behind
    // the other.
    for (auto piece : bytes.pieces()) at = std::copy(piece.begin(), piece.end(), at);
    // Must be measured before add_range; comparing the lengths is how new bytes are told from a
    // rewrite. Writing {5,5} when {0,10} is held sets `written` but leaves `ranges_changed` false.
    auto before = view(id)->valid_len();
    add_range(r.valid, offset, bytes.size());
    auto after = view(id);
    if (after->is_complete()) r.inflight = false;
    out.attachment = after;
    out.ranges_changed = after->valid_len() != before;
    out.written = true;
    co_return out;
  }
  runtime::Task<void> notify_callbacks_progress(AttachmentRef) const override {
    ++progress_notifications;
    co_return;
  }
  runtime::Task<PeerResult<bool>> is_inflight(const AttachmentId& id) const override {
    auto it = records.find(id);
    co_return it != records.end() && it->second.inflight;
  }
  runtime::Task<PeerResult<RecordState>> record_state(const AttachmentId& id) const override {
    auto it = records.find(id);
    if (it == records.end()) co_return RecordState::Missing;
    // Completeness is tested first, so a complete record reports Complete whatever its inflight
    // mark says.
    if (view(id)->is_complete()) co_return RecordState::Complete;
    co_return it->second.inflight ? RecordState::IncompleteInflight : RecordState::IncompleteIdle;
  }
  runtime::Task<PeerResult<std::vector<AttachmentLink>>> attachment_links(const AttachmentId& id) const override {
    if (fail_links) co_return std::unexpected(*fail_links);
    auto it = records.find(id);
    co_return it == records.end() ? std::vector<AttachmentLink>{} : it->second.links;
  }
  void deregister_peer(const types::PeerId& remote) const override { deregistered = remote; }

  // The id must have a record, otherwise `at` throws; methods that accept unknown ids look them up
  // first.
  AttachmentRef view(const AttachmentId& id) const {
    auto& r = records.at(id);
    return std::make_shared<FakeView>(id, r.content.size(), r.valid);
  }
  // Appends the range, sorts by offset, then merges neighbours that overlap or touch, which
  // restores the order the views rely on. Adding {10,10} to {0,10} and {20,10} leaves the single
  // range {0,30}.
  static void add_range(std::vector<ByteRange>& v, std::uint64_t s, std::uint64_t l) {
    if (l == 0) return;
    v.emplace_back(s, l);
    std::sort(v.begin(), v.end());
    std::vector<ByteRange> merged;
    for (auto& r : v) {
      if (!merged.empty() && merged.back().first + merged.back().second >= r.first) {
        // The maximum matters when a range lies inside the one before it: {2,3} after {0,10} must
        // not shorten the result to 5.
        auto end = std::max(merged.back().first + merged.back().second, r.first + r.second);
        merged.back().second = end - merged.back().first;
      } else {
        merged.push_back(r);
      }
    }
    v = std::move(merged);
  }

 private:
  // Held by reference, so the store must outlive the port.
  const configuration::ParameterStore& params_;
  types::PeerId local_{base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(33, 1))};
};

// Allows every document, or refuses the ones the test lists.
class FakePermission final : public CheckPermission {
 public:
  // Only the collection decides; the document and attachment ids are ignored.
  std::set<std::string> refused_collections;
  mutable int asked = 0;
  runtime::Task<PeerResult<bool>> has_read_permission(const std::string& collection, const types::DocumentId&,
                                                      const AttachmentId&) const override {
    ++asked;
    co_return !refused_collections.contains(collection);
  }
};

// A state machine over a fake store on the virtual clock.
struct Bench : configuration::test_host::VirtualHost {
  Bench() { port = std::make_shared<FakePort>(*params); }
  // The machine goes before the port it uses, and both before the base class with the parameter
  // store that the port refers to.
  ~Bench() {
    peer.reset();
    port.reset();
  }
  // Separate from construction so that a test can fill the port and set parameters first. Calling
  // it again replaces the machine but keeps the port and its records.
  AttachmentsPeer& start() {
    peer.emplace(remote, port);
    return *peer;
  }
  // Starts with `id`, `len` bytes of which none is held, alone in the queue, and takes the request
  // for it: the machine then waits for its chunks.
  AttachmentsPeer& start_fetching(const AttachmentId& id, std::size_t len) {
    // `len` must be above zero, since an empty attachment already counts as complete.
    port->add(id, std::vector<std::uint8_t>(len), {});
    port->queue = {id};
    auto& p = start();
    (void)expect_next();
    return p;
  }
  // The assertion returns only from this helper, so after a refused value the calling test carries
  // on with a recorded failure.
  template <class T>
  void set(std::string_view name, T value) {
    ASSERT_TRUE(params->set<T>(name, std::move(value)).has_value()) << name;
  }
  PeerResult<std::optional<BlobMessage>> next(std::size_t budget = 1 << 20) { return vt.run(peer->next_message(budget)); }
  PeerResult<void> receive(BlobMessage m) { return vt.run(peer->receive_message(std::move(m), permission)); }
  // Whether a due timer was handled; a failure throws.
  bool poll() {
    // Throws on failure because gtest's fatal assertions can't be used in a function that returns
    // a value; expect_next does the same.
    auto r = vt.run(peer->poll_timers());
    if (!r) throw std::runtime_error("poll_timers failed: " + r.error().message());
    return *r;
  }
  // The next message, which must exist.
  BlobMessage expect_next(std::size_t budget = 1 << 20) {
    // Two layers are checked: the call may fail, or it may succeed with no message to send.
    auto m = next(budget);
    if (!m) throw std::runtime_error("next_message failed: " + m.error().message());
    if (!*m) throw std::runtime_error("no message");
    return std::move(**m);
  }
  void expect_nothing(std::size_t budget = 1 << 20) {
    auto m = next(budget);
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->has_value()) << (*m)->debug();
  }

  std::shared_ptr<FakePort> port;
  FakePermission permission;
  types::PeerId remote{base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(33, 2))};
  // Empty until start() or start_fetching(); next, receive and poll dereference it, so one of
  // those must come first.
  std::optional<AttachmentsPeer> peer;
};

using logging::LogCapture;
using metrics::testing::MetricsCapture;

}  // namespace zelto::peer::transfer::testing
