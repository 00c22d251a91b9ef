// Record streams from update files: a header read from the stream, then the records after it
// through the read adapter (layers undone as the header says), fed in reads of a size the first
// byte chooses. Uncompressed CBOR streams must give exactly the records a plain item-by-item
// reading of the same bytes gives.
#include <algorithm>

#include <boost/json/serialize.hpp>

#include "cbor/reader.h"
#include "harness.h"
#include "tlv/read_adapter.h"
#include "types/value/value.h"
#include "types/value/value_cbor.h"

namespace {

using namespace zelto;

// Hands out at most `step` bytes per read, as a socket or a pipe may.
class ChoppyRead final : public tlv::io::Read {
 public:
  ChoppyRead(std::span<const std::uint8_t> data, std::size_t step) : data_(data), step_(step) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), data_.size(), step_});
    if (n != 0) std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }
  std::span<const std::uint8_t> rest() const { return data_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t step_;
};

template <class T>
std::vector<std::optional<T>> drain(tlv::read_adapter::RecordIter<T>& it) {
  std::vector<std::optional<T>> out;
  while (auto item = it.next()) {
    if (*item) {
      out.emplace_back(std::move(**item));
    } else {
      out.emplace_back(std::nullopt);
    }
    if (out.size() > 100000) break;
  }
  return out;
}

}  // namespace

ZELTO_FUZZ_TARGET(tlv_stream) {
  if (size < 1) return 0;
  std::size_t step = data[0] % 17 + 1;
  auto in = fuzz::bytes(data + 1, size - 1);
  auto reader = std::make_unique<ChoppyRead>(in, step);
  auto header = tlv::decode_header_from_reader<tlv::SemanticTag, tlv::TypeTag>(*reader);
  if (!header) return 0;
  const tlv::Header& h = header->first;
  auto body = in.subspan(header->second);
  bool plain = true;
  for (std::size_t i = 1; i < h.type_tags.size(); ++i)
    if (h.type_tags[i] != tlv::TypeTag::BinaryLiteral) plain = false;

  if (!h.type_tags.empty() && h.type_tags.front() == tlv::TypeTag::JSON) {
    auto it = tlv::read_adapter::adapt_reader<boost::json::value>(h, std::move(reader));
    if (!it) return 0;
    for (auto& rec : drain(**it))
      if (rec) (void)boost::json::serialize(*rec);
    return 0;
  }
  auto it = tlv::read_adapter::adapt_reader<types::Value>(h, std::move(reader));
  if (!it) return 0;
  auto got = drain(**it);
  if (!plain) return 0;

  // The same records read item by item from the whole body.
  if (h.value_length != 0) body = body.first(std::min<std::size_t>(body.size(), h.value_length));
  std::vector<std::optional<types::Value>> want;
  while (!body.empty()) {
    cbor::Reader r(body);
    auto raw = r.read_raw();
    if (!raw) {
      want.emplace_back(std::nullopt);
      break;
    }
    body = body.subspan(raw->size());
    auto v = types::Value::from_cbor_bytes(*raw);
    if (v) {
      want.emplace_back(std::move(*v));
    } else {
      want.emplace_back(std::nullopt);
    }
    if (want.size() > 100000) break;
  }
  FUZZ_CHECK_MSG(got.size() == want.size(), std::to_string(got.size()) + " vs " + std::to_string(want.size()));
  for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == want[i]);
  return 0;
}
