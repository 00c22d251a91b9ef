/*
 * Converts revocation messages and signed entries between CBOR and C++ structs. Decoding first
 * splits a map into members that hold the raw bytes of their values, so keys may come in any order
 * and unknown ones are ignored; find then picks a key, and a typed reader decodes its bytes. An
 * entry's payload stays undecoded bytes while a message is read, and SignedRevocationEntry::verify
 * decodes it after the key and the signature have passed. Decoding stops at the first failure and
 * returns it as text. The encoder states each map's size up front, so that number has to match the
 * pairs written after it.
 */
#include "auth/revocation/protocol.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "logging/log.h"

namespace zelto::auth::revocation {

namespace {

constexpr std::string_view kTarget = "zelto_peer::revocation::protocol";

using Raw = std::span<const std::uint8_t>;

// The members of one map, each key with the encoded bytes of its value, in the order written.
struct Member {
  std::string key;
  // Keeps a key of another type, whose `key` stays empty, apart from a real empty text key. Such a
  // member is still stored, and find passes over it.
  bool text_key = true;
  Raw value;
};

std::string message_of(const cbor::Error& e) { return e.message; }

// One whole map from `r`, whose next item must be it.
std::expected<std::vector<Member>, std::string> read_members(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(message_of(head.error()));
  if (head->type != cbor::Type::Map) return std::unexpected("expected a map, found " + cbor::describe(*head));
  std::vector<Member> out;
  // The loop ends on the reader's End item, not on a count taken from the map's head.
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(message_of(key.error()));
    if (key->type == cbor::Type::End) break;
    Member m;
    if (key->type == cbor::Type::Text) {
      m.key = key->text();
    } else {
      // A key of another type names nothing this side reads: it is skipped with its value.
      m.text_key = false;
      // A key can itself be an array or a map. Its remaining content has to be consumed first, or
      // the read below would take a part of the key for the value.
      if (auto skipped = r.skip_rest(*key); !skipped) return std::unexpected(message_of(skipped.error()));
    }
    // The value is captured without being interpreted, so a member unknown to this side may have
    // any type.
    auto value = r.read_raw();
    if (!value) return std::unexpected(message_of(value.error()));
    m.value = *value;
    out.push_back(std::move(m));
  }
  return out;
}

// The value of a known key, absent when the map lacks it; a key written twice is an error.
std::expected<std::optional<Raw>, std::string> find(const std::vector<Member>& members, std::string_view key) {
  // The scan goes on after a match, since a second occurrence must be an error and not a silent
  // choice between two values. Repeats are noticed just for keys that are looked up: an unknown
  // key written twice passes.
  std::optional<Raw> found;
  for (const auto& m : members) {
    if (!m.text_key || m.key != key) continue;
    if (found) return std::unexpected(fmt::format("duplicate field `{}`", key));
    found = m.value;
  }
  return found;
}

// One nesting limit for all the readers created here, whether they read a whole message or a
// single value.
cbor::ReadOptions options() {
  cbor::ReadOptions o;
  o.max_depth = 127;
  return o;
}

// Runs `read` on a reader of its own and then requires that the bytes are used up, so a value
// followed by anything else is refused. `read` has to return a std::expected with a std::string
// error, because the failure of finish() is returned through the same type.
template <class F>
auto read_one(Raw raw, F read) -> decltype(read(std::declval<cbor::Reader&>())) {
  cbor::Reader r(raw, options());
  auto v = read(r);
  if (!v) return v;
  if (auto done = r.finish(); !done) return std::unexpected(message_of(done.error()));
  return v;
}

// `key` serves the error text alone, as in "field `m`: ...". The lambda needs its explicit return
// type because its two returns have different types.
std::expected<std::uint64_t, std::string> read_u64(Raw raw, std::string_view key) {
  return read_one(raw, [&](cbor::Reader& r) -> std::expected<std::uint64_t, std::string> {
    auto v = r.read_u64();
    if (!v) return std::unexpected(fmt::format("field `{}`: {}", key, v.error().message));
    return *v;
  });
}

std::expected<bool, std::string> read_bool(Raw raw, std::string_view key) {
  return read_one(raw, [&](cbor::Reader& r) -> std::expected<bool, std::string> {
    auto v = r.read_bool();
    if (!v) return std::unexpected(fmt::format("field `{}`: {}", key, v.error().message));
    return *v;
  });
}

// Returns an owned string, so the result does not depend on the input buffer staying alive.
std::expected<std::string, std::string> read_text(Raw raw, std::string_view key) {
  return read_one(raw, [&](cbor::Reader& r) -> std::expected<std::string, std::string> {
    auto v = r.read_text_owned();
    if (!v) return std::unexpected(fmt::format("field `{}`: {}", key, v.error().message));
    return std::move(*v);
  });
}

// A definite or indefinite byte string.
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(Raw raw, std::string_view key) {
  return read_one(raw, [&](cbor::Reader& r) -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto item = r.next();
    if (!item) return std::unexpected(fmt::format("field `{}`: {}", key, item.error().message));
    if (item->type != cbor::Type::Bytes) {
      return std::unexpected(fmt::format("field `{}`: expected a byte string, found {}", key, cbor::describe(*item)));
    }
    return item->bytes();
  });
}

// All three fields are required, and their presence is settled before any is decoded: an entry
// with a malformed payload and no signature is reported as missing `signature`. Nothing is
// verified here, so a decoded entry says nothing yet about who signed it.
std::expected<SignedRevocationEntry, std::string> read_signed_entry(Raw raw) {
  cbor::Reader r(raw, options());
  auto members = read_members(r);
  if (!members) return std::unexpected(std::move(members.error()));
  SignedRevocationEntry out;
  auto payload = find(*members, "payload");
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::unexpected("missing field `payload`");
  auto signature = find(*members, "signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (!*signature) return std::unexpected("missing field `signature`");
  auto key = find(*members, "verifying_key");
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected("missing field `verifying_key`");
  auto p = read_bytes(**payload, "payload");
  if (!p) return std::unexpected(std::move(p.error()));
  auto s = read_bytes(**signature, "signature");
  if (!s) return std::unexpected(std::move(s.error()));
  // The key has a CBOR form of its own, so PeerPubkey reads it and this function just adds the
  // field name to the error.
  cbor::Reader kr(**key, options());
  auto k = base::PeerPubkey::read_cbor(kr);
  if (!k) return std::unexpected("field `verifying_key`: " + k.error().message);
  out.payload = std::move(*p);
  out.signature = std::move(*s);
  out.verifying_key = std::move(*k);
  return out;
}

// All three fields are optional; one that is absent keeps the value a fresh Diff has. A single bad
// entry fails the whole Diff, so the caller does not get a partial list.
std::expected<Diff, std::string> read_diff(const std::vector<Member>& members) {
  Diff out;
  auto a = find(members, "a");
  if (!a) return std::unexpected(std::move(a.error()));
  if (*a) {
    cbor::Reader r(**a, options());
    auto head = r.next();
    if (!head) return std::unexpected(message_of(head.error()));
    if (head->type != cbor::Type::Array) {
      return std::unexpected("field `a`: expected an array, found " + cbor::describe(*head));
    }
    // Takes the next element's bytes from `r`, which moves it forward, and appends the decoded
    // entry. Both array forms below share it.
    auto element = [&]() -> std::expected<void, std::string> {
      auto raw = r.read_raw();
      if (!raw) return std::unexpected(message_of(raw.error()));
      auto entry = read_signed_entry(*raw);
      if (!entry) return std::unexpected(std::move(entry.error()));
      out.entries.push_back(std::move(*entry));
      return {};
    };
    // The count comes from the sender, so no memory is reserved from it; the list grows with
    // entries that were really decoded.
    if (!head->indefinite) {
      for (std::uint64_t i = 0; i < head->arg; ++i) {
        if (auto e = element(); !e) return std::unexpected(std::move(e.error()));
      }
    } else {
      // An array of indefinite length ends with the CBOR break byte 0xff. It is peeked at here,
      // because read_raw expects an element, and consumed by next() after the loop. Input that
      // runs out without a break also leaves the loop and is left to that next() to judge.
      while (r.remaining() > 0 && r.input()[r.position()] != 0xff) {
        if (auto e = element(); !e) return std::unexpected(std::move(e.error()));
      }
      if (auto end = r.next(); !end) return std::unexpected(message_of(end.error()));
    }
    if (auto done = r.finish(); !done) return std::unexpected(message_of(done.error()));
  }
  auto m = find(members, "m");
  if (!m) return std::unexpected(std::move(m.error()));
  if (*m) {
    auto v = read_u64(**m, "m");
    if (!v) return std::unexpected(std::move(v.error()));
    out.max_gp_commit_id = *v;
  }
  auto h = find(members, "h");
  if (!h) return std::unexpected(std::move(h.error()));
  if (*h) {
    auto v = read_bool(**h, "h");
    if (!v) return std::unexpected(std::move(v.error()));
    out.has_more = *v;
  }
  return out;
}

// The whole buffer must be one map with nothing after it before any field is looked at. The
// version is checked ahead of the type, so a message of another version is refused whatever its
// type says.
std::expected<RevocationMessageV1, std::string> decode_message(Raw bytes) {
  cbor::Reader r(bytes, options());
  auto members = read_members(r);
  if (!members) return std::unexpected(std::move(members.error()));
  if (auto done = r.finish(); !done) return std::unexpected(message_of(done.error()));
  auto version = find(*members, "msg_version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (!*version) return std::unexpected("missing field `msg_version`");
  auto v = read_text(**version, "msg_version");
  if (!v) return std::unexpected(std::move(v.error()));
  // Another version is an error, unlike an unknown type, which decodes to UnknownMessage at the
  // end.
  if (*v != "v1") return std::unexpected(fmt::format("unknown variant `{}`, expected `v1`", *v));
  auto type = find(*members, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  if (!*type) return std::unexpected("missing field `type`");
  auto t = read_text(**type, "type");
  if (!t) return std::unexpected(std::move(t.error()));
  // A notification without "m" is accepted and keeps the default commit id; the same holds for "s"
  // in the "g" message below.
  if (*t == "n") {
    VersionNotification n;
    auto m = find(*members, "m");
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m) {
      auto value = read_u64(**m, "m");
      if (!value) return std::unexpected(std::move(value.error()));
      n.max_gp_commit_id = *value;
    }
    return n;
  }
  if (*t == "g") {
    GetDiff g;
    auto s = find(*members, "s");
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s) {
      auto value = read_u64(**s, "s");
      if (!value) return std::unexpected(std::move(value.error()));
      g.since_gp_commit_id = *value;
    }
    return g;
  }
  if (*t == "d") {
    auto d = read_diff(*members);
    if (!d) return std::unexpected(std::move(d.error()));
    // Moves the entries into the returned message; returning *d as it is would copy each payload
    // and signature.
    return std::move(*d);
  }
  // A type this side does not know, say "x", is a successful decode, so the caller can tell it
  // from a malformed message. Its other members are not examined.
  return UnknownMessage{};
}

// `entries` is the size of the whole map, including the two pairs written here: a message with one
// field of its own passes 3.
void write_header(cbor::Writer& w, std::uint64_t entries, std::string_view type) {
  w.map(entries);
  w.text("msg_version");
  w.text("v1");
  w.text("type");
  w.text(type);
}

// Two hex digits per byte for the log, such as [02, ab]; no bytes give [].
std::string key_bytes_text(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out + "]";
}

}  // namespace

// Writes the fraction with 0, 3, 6 or 9 digits, the fewest of these that lose nothing. Nanos of
// 500,000,000 give ".500", 250,000 give ".000250" and 1,500 give ".000001500".
std::string format_date_time(const DateTime& t) {
  // The whole seconds are formatted alone, so that the fraction can go between them and the offset
  // once the trailing letter is gone.
  std::string text = DateTime{t.seconds, 0}.rfc3339();
  text.pop_back();  // the "Z"
  if (t.nanos != 0) {
    // Milliseconds have to be tested first: a multiple of 1,000,000 is also a multiple of 1,000
    // and would otherwise be printed with six digits.
    if (t.nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", t.nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", t.nanos);
    }
  }
  return text + "+00:00";
}

// Requires "i", "f", "r" and "t", while "c" may be absent. The filter is taken as plain text, so
// one that does not parse is still accepted here and fails later, when evaluate_revocation_filter
// runs it.
std::expected<RevocationEntry, std::string> decode_entry_payload(std::span<const std::uint8_t> payload) {
  cbor::Reader r(payload, options());
  auto members = read_members(r);
  if (!members) return std::unexpected(std::move(members.error()));
  if (auto done = r.finish(); !done) return std::unexpected(message_of(done.error()));
  RevocationEntry out;
  // Looks up and decodes one required text; `into` is assigned on success alone.
  auto text_field = [&](std::string_view key, std::string& into) -> std::expected<void, std::string> {
    auto raw = find(*members, key);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::unexpected(fmt::format("missing field `{}`", key));
    auto v = read_text(**raw, key);
    if (!v) return std::unexpected(std::move(v.error()));
    into = std::move(*v);
    return {};
  };
  if (auto d = text_field("i", out.revocation_id); !d) return std::unexpected(std::move(d.error()));
  if (auto d = text_field("f", out.filter); !d) return std::unexpected(std::move(d.error()));
  if (auto d = text_field("r", out.reason); !d) return std::unexpected(std::move(d.error()));
  std::string created;
  if (auto d = text_field("t", created); !d) return std::unexpected(std::move(d.error()));
  auto at = DateTime::parse_rfc3339(created);
  if (!at) return std::unexpected(fmt::format("field `t`: \"{}\" is not an RFC 3339 date-time", created));
  out.created_at = *at;
  // Without "c" the entry keeps its default commit id; absence is not an error.
  auto c = find(*members, "c");
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c) {
    auto v = read_u64(**c, "c");
    if (!v) return std::unexpected(std::move(v.error()));
    out.gp_commit_id = *v;
  }
  return out;
}

std::string RevocationSignatureError::message() const {
  // Without a default label, compilers can warn when a new Kind has no text here. The return after
  // the switch covers a value outside the enumerators.
  switch (kind_) {
    case Kind::InvalidVerifyingKey:
      return "Invalid verifying key in revocation entry";
    case Kind::InvalidSignature:
      return "Revocation signature is invalid";
    case Kind::UntrustedKey:
      return "Revocation is signed by an untrusted key";
    case Kind::PayloadDecode:
      return "Failed to serialize revocation payload: " + detail_;
  }
  return {};
}

// The steps run from key to trust to signature to payload, and the first failure decides the
// error. Decoding comes last, so payload bytes without a valid signature from a trusted key do not
// reach the CBOR reader.
std::expected<RevocationEntry, RevocationSignatureError> SignedRevocationEntry::verify(
    std::span<const keys::RemotePeerKey> trusted_ca_keys) const {
  using K = RevocationSignatureError::Kind;
  auto key = keys::RemotePeerKey::from_pub_key_bytes_tlv(verifying_key.bytes());
  if (!key) return std::unexpected(RevocationSignatureError(K::InvalidVerifyingKey));
  // Both sides are compared in compressed form, so the entry's encoded key bytes need not equal
  // the way a trusted key was supplied.
  const auto compressed = key->to_compressed_bytes();
  // Points into the caller's span, which has to stay unchanged until the signature has been
  // checked.
  const keys::RemotePeerKey* matched = nullptr;
  for (const auto& trusted : trusted_ca_keys) {
    if (trusted.to_compressed_bytes() == compressed) {
      matched = &trusted;
      break;
    }
  }
  // An empty list of trusted keys ends here too, so without configured keys no entry is accepted.
  // The key texts are built on this path alone, to spare the normal one the formatting.
  if (matched == nullptr) {
    std::vector<std::string> trusted_texts;
    trusted_texts.reserve(trusted_ca_keys.size());
    for (const auto& trusted : trusted_ca_keys) trusted_texts.push_back(key_bytes_text(trusted.to_compressed_bytes()));
    ZLOG_WARN(kTarget, "Revocation entry verifying key not found in trusted CA keys",
              logging::field("verifying_key", key_bytes_text(compressed)),
              logging::field("trusted_ca_keys", fmt::format("[{}]", fmt::join(trusted_texts, ", "))));
    return std::unexpected(RevocationSignatureError(K::UntrustedKey));
  }
  // The signature is checked over the payload exactly as received, which is why the entry carries
  // bytes and not a decoded struct: encoding the fields again could give different bytes. The
  // purpose has to be the one used when signing.
  if (auto ok = matched->verify(kRevocationPurpose, signature, payload); !ok) {
    return std::unexpected(RevocationSignatureError(K::InvalidSignature));
  }
  auto entry = decode_entry_payload(payload);
  if (!entry) return std::unexpected(RevocationSignatureError(K::PayloadDecode, std::move(entry.error())));
  return std::move(*entry);
}

std::string_view kind_name(const RevocationMessageV1& m) {
  // The numbers follow the order of the alternatives in RevocationMessageV1; reordering those
  // without changing this switch would give wrong names.
  switch (m.index()) {
    case 0:
      return "VersionNotification";
    case 1:
      return "GetDiff";
    case 2:
      return "Diff";
    default:
      return "Unknown";
  }
}

// Each branch passes write_header the two header pairs plus its own fields. The error side of the
// result is not used by these branches.
std::expected<std::vector<std::uint8_t>, std::string> Encoder::encode_to_vec(const RevocationMessageV1& message) const {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  if (const auto* n = std::get_if<VersionNotification>(&message)) {
    write_header(w, 3, "n");
    w.text("m");
    w.u64(n->max_gp_commit_id);
  } else if (const auto* g = std::get_if<GetDiff>(&message)) {
    write_header(w, 3, "g");
    w.text("s");
    w.u64(g->since_gp_commit_id);
  } else if (const auto* d = std::get_if<Diff>(&message)) {
    // Five pairs: the version, the type, "a", "m" and "h".
    write_header(w, 5, "d");
    w.text("a");
    w.array(d->entries.size());
    // Payload and signature go out byte for byte as stored, so an entry that was received can be
    // passed on and still verify.
    for (const auto& e : d->entries) {
      w.map(3);
      w.text("payload");
      w.bytes(e.payload);
      w.text("signature");
      w.bytes(e.signature);
      w.text("verifying_key");
      e.verifying_key.write_cbor(w);
    }
    w.text("m");
    w.u64(d->max_gp_commit_id);
    w.text("h");
    w.boolean(d->has_more);
  } else {
    // Written with the header alone. decode_message knows no type of that name, so it reads this
    // back as UnknownMessage.
    write_header(w, 2, "Unknown");
  }
  return out;
}

// Puts the plain text error of decode_message into the DecoderError callers expect; a failure
// leaves nothing decoded to use.
std::expected<RevocationMessageV1, DecoderError> Decoder::decode_bytes(std::span<const std::uint8_t> bytes) const {
  auto decoded = decode_message(bytes);
  if (!decoded) return std::unexpected(DecoderError{std::move(decoded.error())});
  return std::move(*decoded);
}

}  // namespace zelto::auth::revocation
