/*
 * Encodes, sends and reads the hello, the first message by which two peers tell each other their
 * protocol version, flags, announce text, site number and key. A hello is a bev64 length followed
 * by that many bytes of TLV entries. On the way out, HeaderBuilder collects entries and writes
 * them behind the length, and write_hello_message fixes their order and flushes. On the way in,
 * read_hello_message reads the length and body, HeaderValuesParser turns the body into values, and
 * the version and key are checked last. A rejection travels as an entry of the same kind of header
 * and comes out of the parser as an error.
 */
#include "transports/hello/hello.h"

#include <algorithm>
#include <cstring>

#include "logging/log.h"
#include "tlv/primitives.h"
#include "types/debug_text.h"

namespace zelto::transports {

namespace {
constexpr std::string_view kTarget = "zelto_transports::hello";
// The codes of the protocol flags this side knows; a header may carry others, which are skipped.
constexpr std::uint64_t kLowestProtocolFlag = 2;
constexpr std::uint64_t kHighestProtocolFlag = 7;

std::string opt_u64_debug(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Prints the bytes in decimal, so {2, 5} becomes "[2, 5]" and an empty span "[]".
std::string bytes_debug(std::span<const std::uint8_t> b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "]";
}

std::string io_debug(const std::error_code& ec) {
  return "Error { kind: " + std::string(ec.category().name()) + "(" + std::to_string(ec.value()) + "), message: " +
         types::debug_quote(ec.message()) + " }";
}
}  // namespace

// ---------------------------------------------------------------- errors

HelloError HelloError::incompatible_outer_protocol_version(std::optional<std::uint64_t> remote, std::uint8_t local) {
  // Each factory fills only the members that message() and debug() read for its kind. A new kind
  // needs a case in both switches, or its text comes out empty.
  HelloError e(Kind::IncompatibleOuterProtocolVersion);
  e.remote_ = remote;
  e.local_ = local;
  return e;
}
HelloError HelloError::io(std::error_code ec) {
  HelloError e(Kind::Io);
  e.io_ = ec;
  return e;
}
HelloError HelloError::excessive_header_length(std::uint64_t len) {
  HelloError e(Kind::ExcessiveHeaderLength);
  // This number member is shared between kinds: it is a length here and in the overflow error, and
  // a reason code for an unknown rejection.
  e.n1_ = len;
  return e;
}
HelloError HelloError::header_size_overflow(std::uint64_t actual_length, std::uint64_t available_length) {
  HelloError e(Kind::HeaderSizeOverflow);
  e.n1_ = actual_length;
  e.n2_ = available_length;
  return e;
}
HelloError HelloError::bev64(bev64::Error b) {
  HelloError e(Kind::Bev64);
  e.bev64_ = b;
  return e;
}
HelloError HelloError::tlv(tlv::Error t) {
  HelloError e(Kind::Tlv);
  e.tlv_ = std::move(t);
  return e;
}
HelloError HelloError::duplicate_field(std::string_view field) {
  HelloError e(Kind::DuplicateField);
  e.field_ = field;
  return e;
}
HelloError HelloError::announce_parsing(AnnounceParseError a) {
  HelloError e(Kind::AnnounceParsing);
  e.field_ = a.cause;
  return e;
}
HelloError HelloError::unknown_rejection_reason(std::uint64_t code) {
  HelloError e(Kind::UnknownRejectionReason);
  e.n1_ = code;
  return e;
}

std::string HelloError::message() const {
  switch (kind_) {
    case Kind::IncompatibleOuterProtocolVersion:
      return "Incompatible outer protocol version: remote=" + opt_u64_debug(remote_) +
             ", local=" + std::to_string(local_);
    case Kind::NoIdentifierField: return "No identifier field in hello";
    case Kind::NoOuterProtocolVersion: return "No outer protocol version found in header";
    case Kind::NoRemoteAnnounce: return "No remote announce found in header";
    case Kind::Io: return io_.message();
    case Kind::ExcessiveHeaderLength: return "Excessive header length detected (" + std::to_string(n1_) + " Bytes)";
    case Kind::HeaderSizeOverflow:
      return "TLV length would overflow mesh hello header length, actual length: " + std::to_string(n1_) +
             ", available length: " + std::to_string(n2_);
    // Dereferenced without a check, which relies on the bev64 factory having set the value along
    // with the kind; the TLV case below works the same way.
    case Kind::Bev64: return bev64_->message();
    case Kind::Tlv: return tlv_->message();
    case Kind::DuplicateField: return "Duplicate field `" + std::string(field_) + "` found in mesh hello";
    case Kind::AnnounceParsing: return "Invalid announce string: " + types::debug_quote(field_);
    case Kind::RemoteAtCapacity: return "Remote peer is at capacity for this transport";
    case Kind::UnknownRejectionReason:
      return "Remote peer rejected connection with unknown reason code " + std::to_string(n1_);
  }
  return {};
}

std::string HelloError::debug() const {
  switch (kind_) {
    case Kind::IncompatibleOuterProtocolVersion:
      return "IncompatibleOuterProtocolVersion { remote: " + opt_u64_debug(remote_) +
             ", local: " + std::to_string(local_) + " }";
    case Kind::NoIdentifierField: return "NoIdentifierField";
    case Kind::NoOuterProtocolVersion: return "NoOuterProtocolVersion";
    case Kind::NoRemoteAnnounce: return "NoRemoteAnnounce";
    case Kind::Io: return "Io(" + io_debug(io_) + ")";
    case Kind::ExcessiveHeaderLength: return "ExcessiveHeaderLength(" + std::to_string(n1_) + ")";
    case Kind::HeaderSizeOverflow:
      return "HeaderSizeOverflow { actual_length: " + std::to_string(n1_) +
             ", available_length: " + std::to_string(n2_) + " }";
    case Kind::Bev64: return "Bev64(" + bev64_->debug() + ")";
    case Kind::Tlv: return "Tlv(" + tlv_->debug() + ")";
    case Kind::DuplicateField: return "DuplicateField(" + types::debug_quote(field_) + ")";
    case Kind::AnnounceParsing: return "AnnounceParsing(" + types::debug_quote(field_) + ")";
    case Kind::RemoteAtCapacity: return "RemoteAtCapacity";
    case Kind::UnknownRejectionReason: return "UnknownRejectionReason(" + std::to_string(n1_) + ")";
  }
  return {};
}

// ---------------------------------------------------------------- writer

HeaderBuilder HeaderBuilder::outer_protocol_version(std::uint8_t version) && {
  // The number is written as a plain u64 entry and then tagged; the semantic tag is what the
  // parser switches on. The methods take the builder as an rvalue and return it by value, so a
  // chain of calls moves the entries along instead of copying them.
  auto e = tlv::primitives::new_with_u64(version);
  e.semantic_tag = tlv::SemanticTag::ZeltoOuterProtocolVersion;
  entries_.push_back(std::move(e));
  return std::move(*this);
}

HeaderBuilder HeaderBuilder::protocol_flags(std::span<const std::uint8_t> flags) && {
  // The flags are encoded one after another with no count, so the reader goes on until the value's
  // bytes run out. The entry has no semantic tag and is recognised by its type tag.
  std::vector<std::uint8_t> value;
  for (auto f : flags) bev64::encode_append(f, value);
  entries_.push_back(tlv::TLV(std::nullopt, {tlv::TypeTag::ZeltoProtocolFlags}, std::move(value)));
  return std::move(*this);
}

HeaderBuilder HeaderBuilder::local_announce(const LocalAnnounceData& data) && {
  auto e = tlv::primitives::new_with_string(data.hello_text());
  e.semantic_tag = tlv::SemanticTag::ZeltoAnnounceString;
  entries_.push_back(std::move(e));
  return std::move(*this);
}

HeaderBuilder HeaderBuilder::local_site_id(std::uint64_t site_id) && {
  auto e = tlv::primitives::new_with_u64(site_id);
  e.semantic_tag = tlv::SemanticTag::ZeltoSiteIdU64;
  entries_.push_back(std::move(e));
  return std::move(*this);
}

HeaderBuilder HeaderBuilder::local_public_key(tlv::TLV key) && {
  // The key entry is added just as the caller made it. It needs the PublicKey semantic tag, or the
  // reader will pass over it and report that the identifier is missing.
  entries_.push_back(std::move(key));
  return std::move(*this);
}

HeaderBuilder HeaderBuilder::rejection_reason(HelloRejectionReason reason) && {
  // The parser stops at this entry and returns an error, so a header that carries it never yields
  // values at the other end.
  auto e = tlv::primitives::new_with_u64(static_cast<std::uint64_t>(reason));
  e.semantic_tag = tlv::SemanticTag::ZeltoConnectionRejectionReason;
  entries_.push_back(std::move(e));
  return std::move(*this);
}

std::vector<std::uint8_t> HeaderBuilder::encode_body() const {
  // Entries are encoded in the order they were added. Up to 256 bytes stay in the buffer's inline
  // storage, so a short hello needs no heap memory until the final copy.
  boost::container::small_vector<std::uint8_t, 256> body;
  for (const auto& e : entries_) tlv::encode_to_writer(e, body);
  return std::vector<std::uint8_t>(body.begin(), body.end());
}

std::expected<std::vector<std::uint8_t>, std::error_code> HeaderBuilder::encode() const {
  auto body = encode_body();
  // A longer header would only be refused by the other end after it was sent.
  if (body.size() > kMaxHelloLen) return std::unexpected(std::make_error_code(std::errc::message_size));
  std::vector<std::uint8_t> out;
  // Reserves for the longest possible prefix, so neither insertion below has to reallocate.
  out.reserve(bev64::kMaxLen + body.size());
  bev64::encode_append(body.size(), out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Sends the same bytes that encode() would return, but in two writes. The size is checked before
// the first one, so a hello that is too long leaves the stream untouched. The result counts the
// body without its prefix, and flushing is left to the caller.
runtime::Task<std::expected<std::uint64_t, std::error_code>> HeaderBuilder::write(AsyncIO& io) const {
  auto body = encode_body();
  if (body.size() > kMaxHelloLen) co_return std::unexpected(std::make_error_code(std::errc::message_size));
  std::uint8_t prefix[bev64::kMaxLen];
  std::size_t plen = bev64::encode(body.size(), prefix);
  if (auto r = co_await write_all(io, std::span<const std::uint8_t>(prefix, plen)); !r)
    co_return std::unexpected(r.error());
  if (auto r = co_await write_all(io, body); !r) co_return std::unexpected(r.error());
  co_return static_cast<std::uint64_t>(body.size());
}

// Sends one complete hello. The stream, flags and announce data are held by reference, so they
// must live until the task is done. A hello over the limit is reported as an Io error too, since
// write() returns it as an error code.
runtime::Task<std::expected<void, HelloError>> write_hello_message(AsyncIO& io, tlv::TLV public_key_tlv,
                                                                   std::span<const std::uint8_t> protocol_flags,
                                                                   const LocalAnnounceData& announce_data,
                                                                   std::uint64_t site_id) {
  auto builder = HeaderBuilder()
                     .outer_protocol_version(kOuterProtocolVersion)
                     .protocol_flags(protocol_flags)
                     .local_announce(announce_data)
                     .local_site_id(site_id)
                     .local_public_key(std::move(public_key_tlv));
  if (auto r = co_await builder.write(io); !r) co_return std::unexpected(HelloError::io(r.error()));
  // The hello may still sit in a buffer after the writes, and the peer can't go on until it
  // arrives.
  if (auto r = co_await io.flush(); !r) co_return std::unexpected(HelloError::io(r.error()));
  co_return std::expected<void, HelloError>{};
}

// ---------------------------------------------------------------- reader

std::string HeaderValues::debug() const {
  return "HeaderValues { outer_protocol_v: " + std::to_string(outer_protocol_v) + ", flags: " + bytes_debug(flags) +
         ", remote_peer_pubkey: " + (remote_peer_pubkey ? "Some(" + bytes_debug(*remote_peer_pubkey) + ")" : "None") +
         ", remote_site_id: " + opt_u64_debug(remote_site_id) + ", remote_announce: " + remote_announce.debug() + " }";
}

// Turns the collected fields into the result and uses the parser up. Version and announce are
// required, and missing flags become an empty list. A missing key is let through here, because
// read_hello_message looks at it only after the version.
std::expected<HeaderValues, HelloError> HeaderValuesParser::try_into() && {
  if (!outer_protocol_version) return std::unexpected(HelloError::no_outer_protocol_version());
  if (!remote_announce) return std::unexpected(HelloError::no_remote_announce());
  HeaderValues v;
  v.outer_protocol_v = *outer_protocol_version;
  v.flags = protocol_flags.value_or(std::vector<std::uint8_t>{});
  v.remote_peer_pubkey = std::move(remote_peer_pubkey);
  v.remote_site_id = remote_site_id;
  v.remote_announce = std::move(*remote_announce);
  return v;
}

// Walks the body entry by entry and keeps the known fields, each allowed once. Entries it doesn't
// know are skipped, so a peer may send more than this side understands.
std::expected<HeaderValues, HelloError> HeaderValuesParser::parse(std::span<const std::uint8_t> body) {
  using RawS = tlv::RawTag<tlv::SemanticTag>;
  using RawT = tlv::RawTag<tlv::TypeTag>;
  HeaderValuesParser p;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto rest = body.subspan(pos);
    // Decoding with raw tags accepts tag numbers that have no name here, so an unknown entry still
    // yields the length needed to step over it. The named tags are only sorted out by the
    // validation that follows.
    auto decoded = tlv::decode_header<RawS, RawT>(rest);
    if (!decoded) return std::unexpected(HelloError::tlv(std::move(decoded.error())));
    const auto& [raw_header, header_len] = *decoded;
    // Counts the bytes after this entry's header, which is the most its value can occupy.
    std::uint64_t remaining = rest.size() - header_len;
    auto header = tlv::validate(raw_header);
    if (!header) {
      ZLOG_TRACE(kTarget,
                 "Failed to decode TLV in mesh hello header. Possibly from a future SDK version. Skipping over... "
                 "Error: `" + header.error().message() + "`");
      // The step is cut to what is left, so the position can't pass the end of the body. An
      // unknown entry that claims 100 bytes with 10 remaining skips those 10 and ends the loop.
      pos += header_len + static_cast<std::size_t>(std::min(raw_header.value_length, remaining));
      continue;
    }
    // For an entry that is understood, a length beyond the body is an error instead, since its
    // value would be incomplete.
    if (header->value_length > remaining) {
      ZLOG_WARN(kTarget, "Refusing to decode TLV in mesh hello header. TLV length exceeds available header length. "
                         "Header: `" + header->debug() + "`");
      return std::unexpected(HelloError::header_size_overflow(header->value_length, remaining));
    }
    auto value = rest.subspan(header_len, static_cast<std::size_t>(header->value_length));
    pos += header_len + value.size();
    // The value is borrowed from the body, not copied, so the entry is valid only while the body
    // is.
    tlv::TLV entry(header->semantic_tag, std::span<const tlv::TypeTag>(header->type_tags.data(), header->type_tags.size()),
                   tlv::Value::borrowed(value));

    // Without a semantic tag only the flags entry has a meaning here; anything else is ignored.
    if (!entry.semantic_tag) {
      if (entry.primary() != tlv::TypeTag::ZeltoProtocolFlags) {
        ZLOG_TRACE(kTarget, "Found optional TLV in mesh hello header. Ignoring... (" + entry.debug() + ")");
        continue;
      }
      std::vector<std::uint8_t> flags;
      auto run = value;
      while (!run.empty()) {
        auto d = bev64::decode_slice(run);
        if (!d) break;  // a truncated number ends the run
        run = run.subspan(d->second);
        // Keeps flags from 2 to 7: a run of 2, 9, 5 yields {2, 5} and logs the 9. The bounds also
        // make the cast to one byte lossless.
        if (d->first >= kLowestProtocolFlag && d->first <= kHighestProtocolFlag) {
          flags.push_back(static_cast<std::uint8_t>(d->first));
        } else {
          ZLOG_DEBUG(kTarget, "Found unknown protocol flag in mesh hello header: " + std::to_string(d->first));
        }
      }
      // A second flags entry is refused even if the first gave no known flag, because the field is
      // set to an empty list in that case.
      if (p.protocol_flags) return std::unexpected(HelloError::duplicate_field("protocol_flags"));
      p.protocol_flags = std::move(flags);
      continue;
    }

    // In each case the value is decoded before the check for a duplicate, so a second entry that
    // is also malformed reports the decoding error.
    switch (*entry.semantic_tag) {
      case tlv::SemanticTag::ZeltoOuterProtocolVersion: {
        auto n = tlv::primitives::into_u64(std::move(entry));
        if (!n) return std::unexpected(HelloError::tlv(std::move(n.error())));
        if (p.outer_protocol_version) return std::unexpected(HelloError::duplicate_field("outer_protocol_version"));
        p.outer_protocol_version = *n;
        break;
      }
      case tlv::SemanticTag::ZeltoAnnounceString: {
        auto text = tlv::primitives::into_string(std::move(entry));
        if (!text) return std::unexpected(HelloError::tlv(std::move(text.error())));
        auto announce = RemoteHelloAnnounce::from_str(*text);
        if (!announce) return std::unexpected(HelloError::announce_parsing(announce.error()));
        if (p.remote_announce) return std::unexpected(HelloError::duplicate_field("remote_announce"));
        p.remote_announce = std::move(*announce);
        break;
      }
      case tlv::SemanticTag::ZeltoSiteIdU64: {
        auto n = tlv::primitives::into_u64(std::move(entry));
        if (!n) return std::unexpected(HelloError::tlv(std::move(n.error())));
        if (p.remote_site_id) return std::unexpected(HelloError::duplicate_field("remote_site_id"));
        p.remote_site_id = *n;
        break;
      }
      case tlv::SemanticTag::PublicKey: {
        // Encodes the whole entry again, tags and length included, so the stored key keeps its
        // type along with its bytes.
        auto bytes = tlv::encode_to_vec(entry);
        if (p.remote_peer_pubkey) return std::unexpected(HelloError::duplicate_field("remote_peer_pubkey"));
        p.remote_peer_pubkey = std::move(bytes);
        break;
      }
      case tlv::SemanticTag::ZeltoConnectionRejectionReason: {
        auto n = tlv::primitives::into_u64(std::move(entry));
        if (!n) return std::unexpected(HelloError::tlv(std::move(n.error())));
        // Returns at once, so a rejection needs no version or announce in its header; reaching
        // try_into would report those as missing instead. Codes other than AtCapacity are passed
        // on by number.
        if (*n == static_cast<std::uint64_t>(HelloRejectionReason::AtCapacity))
          return std::unexpected(HelloError::remote_at_capacity());
        return std::unexpected(HelloError::unknown_rejection_reason(*n));
      }
      default:
        ZLOG_TRACE(kTarget, "Found optional TLV in mesh hello header. Ignoring... (" + entry.debug() + ")");
        break;
    }
  }
  return std::move(p).try_into();
}

// Reads exactly one hello and nothing beyond it, so whatever the peer sends next stays in the
// stream.
runtime::Task<std::expected<RemoteHello, HelloError>> read_hello_message(AsyncIO& io) {
  std::uint8_t prefix[bev64::kMaxLen];
  auto prefix_error = [](const std::error_code& ec) {
    // A stream that ends inside the prefix counts as an incomplete number and is kept apart from
    // other read failures.
    if (ec == unexpected_eof()) return HelloError::bev64(bev64::Error::incomplete_data());
    return HelloError::bev64(bev64::Error::io_error(ec));
  };
  // The first byte alone tells how long the prefix is, so it is read by itself; asking for the
  // maximum could wait for bytes that never come or eat into the body.
  if (auto r = co_await read_exact(io, std::span<std::uint8_t>(prefix, 1)); !r)
    co_return std::unexpected(prefix_error(r.error()));
  std::size_t plen = bev64::encoded_len_from_first(prefix[0]);
  if (plen > 1) {
    if (auto r = co_await read_exact(io, std::span<std::uint8_t>(prefix + 1, plen - 1)); !r)
      co_return std::unexpected(prefix_error(r.error()));
  }
  // A version-1 peer opens with its ASCII greeting instead of a length prefix.
  static constexpr std::string_view kLegacyGreeting = "zelto";
  // Compares only the bytes read so far: with a two-byte prefix, those are checked against "ze".
  // The size test comes first to keep the comparison inside the greeting.
  if (plen <= kLegacyGreeting.size() && std::memcmp(prefix, kLegacyGreeting.data(), plen) == 0)
    co_return std::unexpected(
        HelloError::incompatible_outer_protocol_version(kGreetingOuterProtocolVersion, kOuterProtocolVersion));
  std::uint64_t len = bev64::decode_slice(std::span<const std::uint8_t>(prefix, plen))->first;
  // Checked before the buffer is allocated, since the length is the peer's claim and could ask for
  // any amount of memory.
  if (len > kMaxHelloLen) co_return std::unexpected(HelloError::excessive_header_length(len));
  std::vector<std::uint8_t> body(static_cast<std::size_t>(len));
  // A stream that ends inside the body is an Io error, unlike one that ends in the prefix.
  if (auto r = co_await read_exact(io, body); !r) co_return std::unexpected(HelloError::io(r.error()));
  auto values = HeaderValuesParser::parse(body);
  if (!values) co_return std::unexpected(std::move(values.error()));
  // The version is compared before the key is looked for, so a peer of another version that sends
  // no key is still told apart by its version.
  if (values->outer_protocol_v != kOuterProtocolVersion)
    co_return std::unexpected(
        HelloError::incompatible_outer_protocol_version(values->outer_protocol_v, kOuterProtocolVersion));
  ZLOG_TRACE(kTarget, "confirmed remote peer: " + values->debug());
  if (!values->remote_peer_pubkey) co_return std::unexpected(HelloError::no_identifier_field());
  RemoteHello hello;
  hello.protocol_flags = std::move(values->flags);
  hello.site_id = values->remote_site_id;
  hello.announce = std::move(values->remote_announce);
  hello.peer_key = base::PeerPubkey(*values->remote_peer_pubkey);
  co_return hello;
}

namespace {

// One message's bytes as a stream that the header reader reads from.
class MessageBytes final : public AsyncIO {
 public:
  // Holds a view and owns nothing, so the message must outlive the stream.
  explicit MessageBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override {
    // Hands out what fits and moves the view on: with 3 bytes left and room for 10, it returns 3,
    // and then 0, which readers take as the end. The copy is skipped for zero bytes because either
    // pointer may then be null.
    const std::size_t n = std::min(buf.size(), bytes_.size());
    if (n > 0) std::memcpy(buf.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    co_return n;
  }
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t>) override {
    // Reading a hello never writes, so a write is refused instead of being quietly dropped.
    co_return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  runtime::Task<std::expected<void, std::error_code>> flush() override { co_return std::expected<void, std::error_code>{}; }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override {
    co_return std::expected<void, std::error_code>{};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

// Parses a hello that arrived whole as one message, with the same checks and errors as from a
// stream. The bytes must stay valid until the task is done, and any that follow the hello are left
// unread without an error.
runtime::Task<std::expected<RemoteHello, HelloError>> read_hello_message_from(std::span<const std::uint8_t> bytes) {
  MessageBytes stream(bytes);
  co_return co_await read_hello_message(stream);
}

}  // namespace zelto::transports
