// Writes the seed corpus of every harness: valid inputs made by the system's own writers, plus
// a few hand-made edge forms. Run once; the output is checked in under fuzz/corpus/.
//   fuzz_make_corpus <fuzz/corpus directory>
#include <filesystem>
#include <fstream>

#include "archive/archive.h"
#include "backend_sqlite3/schema/index_value.h"
#include "base/peer_pubkey.h"
#include "bev64/bev64.h"
#include "cbor/writer.h"
#include "crdt/archived/archived_document.h"
#include "crdt/diff/diff_tlv.h"
#include "crdt/document/document.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/records/v5_records.h"
#include "crdt/diff/versioned_diff.h"
#include "legacy_samples.h"
#include "ordkey/se.h"
#include "samples.h"
#include "snappy_frame/frame.h"
#include "tlv/envelope.h"
#include "tlv/packaging.h"
#include "types/value/archived_value.h"
#include "types/ids/attachment_id.h"
#include "types/ids/document_id.h"
#include "types/ids/transport_config.h"
#include "types/value/value_cbor.h"
#include "types/value/value_json.h"

namespace {

using namespace zelto;
using namespace zelto::fuzz::samples;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
namespace v5doc = crdt::v5::document;

// Root of the output tree, shared by the writers below through put. main sets it from its argument
// before calling them, since a put made earlier would resolve against an empty path. The harness
// name becomes a directory under it and the input name a file in that directory.
fs::path g_root;

// A given mode becomes the first byte of the file, ahead of the payload, so mode 0 is not the same
// as no mode: 0 adds a zero byte, nullopt adds nothing. The harness name and the mode number
// together decide how the payload is meant to be read, so they must change in step with the
// harness.
void put(const std::string& harness, const std::string& name, std::span<const std::uint8_t> b,
         std::optional<std::uint8_t> mode = std::nullopt) {
  fs::create_directories(g_root / harness);
  // Truncation makes a second run overwrite the first, and makes two inputs with the same harness
  // and name collapse into the later one. Files under names that are no longer written stay on
  // disk, because nothing here clears the directory.
  std::ofstream out(g_root / harness / name, std::ios::binary | std::ios::trunc);
  if (mode) out.put(static_cast<char>(*mode));
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Views the characters as bytes without copying and forwards to the overload above. The length
// comes from the view, so no terminating zero reaches the file.
void put(const std::string& harness, const std::string& name, std::string_view s,
         std::optional<std::uint8_t> mode = std::nullopt) {
  put(harness, name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), mode);
}
// Joins the parts in the order given with nothing between them, so a reader has to find the
// boundaries from the parts' own headers or encoding.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Takes two digits per byte, so "a261" gives 0xa2, 0x61. The i + 1 bound drops an unpaired last
// digit instead of reading past the end.
Bytes hexbytes(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Encodes a whole TLV, with the length taken from the value. Use header_bytes instead when the
// stated length has to differ from what follows.
Bytes tlv_bytes(std::optional<tlv::SemanticTag> sem, std::initializer_list<tlv::TypeTag> tags, Bytes value) {
  return tlv::encode_to_vec(tlv::TLV(sem, tags, tlv::Value(std::move(value))));
}
// Encodes a header alone and trusts len as given. That lets the stream inputs state a length of 0,
// or one shorter than the body appended after it.
Bytes header_bytes(std::optional<tlv::SemanticTag> sem, std::initializer_list<tlv::TypeTag> tags, std::uint64_t len) {
  Bytes out;
  tlv::encode_to_writer(tlv::Header(sem, tags, len), out);
  return out;
}

// Writes the inputs for the plain encodings in one pass over the sample values, while gathering
// the same bytes into streams. The stream inputs after the loop depend on those buffers being
// complete, so they cannot move above it.
void values_and_encodings() {
  auto vs = values();
  Bytes cbor_stream, ord_stream, index_stream;
  std::string json_stream;
  for (std::size_t i = 0; i < vs.size(); ++i) {
    std::string n = "value" + std::to_string(i);
    Bytes c = types::to_cbor_bytes(vs[i]);
    for (auto h : {"cbor_reader", "ucbor", "value_cbor"}) put(h, n, c);
    put("value_json", n, types::to_json_string(vs[i]));
    Bytes k;
    // The flag is number mode. The ordkey harness rewrites what it reads in both modes, so the
    // corpus holds a key of either kind for each sample value.
    ordkey::se::append_value_key(k, vs[i], false);
    put("ordkey", n, k);
    Bytes kn;
    ordkey::se::append_value_key(kn, vs[i], true);
    put("ordkey", n + "_numbers", kn);
    Bytes ik = backend_sqlite3::EncodedIndexValue::to_vec(vs[i]);
    put("index_value", n, ik);
    put("archived_value", n, must(archive::to_archive(vs[i]), "archive value"));
    // The streams hold the encodings back to back in sample order. The ordkey stream takes the
    // plain key k, not the number-mode kn, and the JSON stream ends each value with a newline.
    cbor_stream.insert(cbor_stream.end(), c.begin(), c.end());
    ord_stream.insert(ord_stream.end(), k.begin(), k.end());
    index_stream.insert(index_stream.end(), ik.begin(), ik.end());
    json_stream += types::to_json_string(vs[i]) + "\n";
  }
  // The ordkey harness reads up to 64 keys from one input, so a run of keys exercises its loop
  // past the first key, which the single-value files cannot do.
  put("ordkey", "sequence", ord_stream);
  put("index_value", "sequence", index_stream);
  // Missing is built through IndexKeyValue and not from a sample value, so the loop above does not
  // write it under this name.
  put("index_value", "missing", backend_sqlite3::EncodedIndexValue::to_vec(backend_sqlite3::IndexKeyValue::missing()));
  // Uses the last sample, so values() must not return an empty list, and reordering the samples
  // changes what this file holds.
  put("value_json", "pretty", types::to_json_pretty(vs.back()));
  // The raw string keeps the backslashes, so the JSON reader sees the escapes, including a
  // surrogate pair for one character. The numbers sit past common limits: 1e400 exceeds the
  // largest double, 12345678901234567890 fits an unsigned but not a signed 64-bit integer, and
  // -9223372036854775809 is one below the signed minimum.
  put("value_json", "escapes", R"(["\u00e9\ud83d\ude00\n\t\"\\", -0, 1e400, 12345678901234567890, -9223372036854775809])");
  put("archived_value", "document", must(archive::to_archive(document_value()), "archive document value"));

  // Hand-made CBOR: indefinite lengths, tags, half floats, simple values, duplicate keys.
  for (auto [name, h] : std::initializer_list<std::pair<const char*, const char*>>{
           {"indefinite", "bf61619f0102ff617a5f42010243030405ff7f6161626263ffff"},
           {"tags", "d9d9f7c11a5f5e1000d82a4301020ba1c2410561"},
           {"floats", "84f93c00fa3fc00000fb3ff8000000000000f97c00"},
           {"simple", "83f7f0f820"},
           {"duplicate_keys", "a2616101616102"},
           {"deep", "818181818181818181818181818180"}}) {
    // The hand-made forms go to the same three harnesses as the writer-made CBOR. Their names must
    // not take the form value0, value1 and so on, or they would overwrite the files from the loop.
    for (auto hn : {"cbor_reader", "ucbor", "value_cbor"}) put(hn, name, hexbytes(h));
  }

  // TLV stream: CBOR records plain, JSON records, CBOR records in Snappy framing.
  put("tlv_stream", "cbor", cat({header_bytes(tlv::SemanticTag::ZeltoDocSyncRecordsV5, {tlv::TypeTag::CBOR, tlv::TypeTag::BinaryLiteral}, 0), cbor_stream}), 3);
  // The stated length is half the stream, rounded down, while the whole stream follows. A 101-byte
  // stream would be announced as 50 bytes, so the announced end can fall inside a record.
  put("tlv_stream", "cbor_length", cat({header_bytes(std::nullopt, {tlv::TypeTag::CBOR}, cbor_stream.size() / 2), cbor_stream}), 16);
  Bytes json_bytes(json_stream.begin(), json_stream.end());
  put("tlv_stream", "json", cat({header_bytes(std::nullopt, {tlv::TypeTag::JSON}, 0), json_bytes}), 5);
  // The body alone is compressed. The header stays plain in front of it, since its Snappy tag is
  // what announces the framing.
  put("tlv_stream", "snappy", cat({header_bytes(tlv::SemanticTag::ZeltoDocSyncRecordsV5, {tlv::TypeTag::CBOR, tlv::TypeTag::Snappy}, 0),
                                   snappy_frame::compress(cbor_stream)}), 7);

  // Snappy framing.
  std::string text;
  // The text repeats after 37 records, which gives the compressor long matches. One cycle is 360
  // bytes, ten records of 9 and twenty-seven of 10, so 3000 records make 81 cycles plus three
  // records, 29187 bytes in all. That is below the 65536 bytes of uncompressed data a Snappy frame
  // chunk may hold.
  for (int i = 0; i < 3000; ++i) text += "record " + std::to_string(i % 37) + " ";
  Bytes tb(text.begin(), text.end());
  put("snappy_frame", "text", snappy_frame::compress(tb), 0x10);
  put("snappy_frame", "empty", snappy_frame::compress({}), 0x01);
  put("snappy_frame", "values", snappy_frame::compress(cbor_stream), 0xff);

  // BEV64: shortest and padded forms.
  Bytes b;
  // The values sit on both sides of powers of two: 127 and 128 around 2^7, 16383 and 16384 around
  // 2^14, and the pair around 2^56, with 2^32 and the 64-bit maximum besides. They share one file,
  // so decoding must find where each number ends.
  for (std::uint64_t n : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 4294967296ull, 72057594037927935ull,
                          72057594037927936ull, 18446744073709551615ull})
    bev64::encode_append(n, b);
  put("bev64", "shortest", b);
  Bytes padded;
  // Encodes the same number, 5, into fields of one to nine bytes. The buffer holds nine bytes, so
  // the upper bound cannot grow without it. A width that encode_padded refuses is left out of the
  // file.
  for (std::size_t len = 1; len <= 9; ++len) {
    std::uint8_t buf[9];
    auto w = bev64::encode_padded(std::span<std::uint8_t>(buf, len), 5);
    if (w) padded.insert(padded.end(), w->begin(), w->end());
  }
  put("bev64", "padded", padded);
}

// Builds single TLVs for the envelope harness, then joins some of them into multi-frame inputs for
// the codec harness. The document frame comes from the first state in the shared history.
void envelopes(const History& h) {
  Bytes value = types::to_cbor_bytes(document_value());
  Bytes a = tlv_bytes(tlv::SemanticTag::ZeltoDocSyncRecordsV5, {tlv::TypeTag::CBOR}, value);
  Bytes b = tlv_bytes(std::nullopt, {tlv::TypeTag::JSON}, Bytes{'{', '}'});
  Bytes c = tlv_bytes(std::nullopt, {tlv::TypeTag::CBOR, tlv::TypeTag::BinaryLiteral}, value);
  std::string big;
  // The phrase is 13 bytes, so the text is 2600 bytes of pure repetition.
  for (int i = 0; i < 200; ++i) big += "compressible ";
  // The TLV goes in with the JSON tag alone. Any tag that marks compression comes from
  // tlv::package, unlike the Snappy stream input, whose header is put together by hand.
  Bytes d = tlv::encode_to_vec(must(tlv::package(tlv::TLV(std::nullopt, {tlv::TypeTag::JSON},
                                                          tlv::Value(Bytes(big.begin(), big.end())))),
                                    "package"));
  // tlv_bytes accepts enumerated tags, so numeric tags outside the enumerations need a RawTLV. The
  // value() calls throw if from_raw gives no tag for the number, which would stop the run before
  // the file is written.
  tlv::RawTLV raw(tlv::types::MaybeValidated<tlv::RawTag<tlv::SemanticTag>>::from_raw(123456).value(),
                  {tlv::types::MaybeValidated<tlv::RawTag<tlv::TypeTag>>::from_raw(99999).value()}, tlv::Value(Bytes{1, 2, 3}));
  Bytes e = tlv::encode_to_vec(raw);
  Bytes doc = tlv::encode_to_vec(must(must(crdt::document::Document::from_latest(crdt::CRDTVersion::V6, h.first), "doc").to_tlv(false), "to_tlv"));
  for (auto [n, x] : std::initializer_list<std::pair<const char*, const Bytes*>>{
           {"cbor", &a}, {"json", &b}, {"binary_literal", &c}, {"snappy", &d}, {"unknown_tags", &e}, {"document", &doc}})
    put("tlv_envelope", n, *x);
  // Five complete frames of different kinds in one input. The unknown-tag frame is kept out, so
  // that it does not cut off decoding of the others, and gets its own input below.
  put("tlv_codec", "frames", cat({a, b, c, d, doc}), 0x05);
  put("tlv_codec", "frames_whole", cat({a, b}), 0x3f);
  // This is the same frame as the envelope input named cbor. The mode byte in front is what sets
  // it apart.
  put("tlv_codec", "too_large", a, 0x40);
  // The JSON frame comes first, so a decoder has finished one known frame before it meets the
  // unknown tags.
  put("tlv_codec", "unknown_tags", cat({b, e}), 0x00);
}

// Writes text and binary forms of ids, configuration, paths and parameter overrides. For
// attachment and document ids, the mode byte tells apart forms whose payloads may be the same
// bytes.
void identifiers() {
  auto att = attachment();
  Bytes id = attachment_id_bytes();
  put("attachment_id", "bytes", id, 0);
  auto aid = must(types::AttachmentId::from_bytes(id), "attachment id");
  put("attachment_id", "text", aid.to_string(), 1);
  // The payload is identical to the input named bytes. Mode 2 in place of 0 is the whole
  // difference, so dropping the modes would make the two inputs equal.
  put("attachment_id", "tlv", id, 2);
  cbor::Writer w;
  aid.write_cbor(w);
  put("attachment_id", "cbor", w.data(), 3);

  put("attachment_handle", "object", att.to_json_string());
  put("attachment_handle", "array", R"([[65, 7, 1, 2, 3], 10, null])");
  put("attachment_handle", "string_id", R"({"i": "abc", "l": 1, "m": {"k": "v"}, "other": [1]})");

  // With the mode byte in front, str_empty is a one-byte file holding 0 and not an empty file, so
  // the harness still learns which form to read.
  for (auto [name, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"text", "order-1234"}, {"empty", ""}, {"unicode", "\xc3\xa9t\xc3\xa9"}})
    put("document_id", std::string("str_") + name, std::string_view(text), 0);
  for (const auto& v : {types::Value("abc"), types::Value::u64(42), json(R"({"b": 1, "a": [true, "x"]})")}) {
    Bytes c = types::to_cbor_bytes(v);
    // The id is built from the value's CBOR, and its own bytes feed modes 2 and 3, while mode 1
    // gets the CBOR itself. The two are kept apart because the id may store the value in another
    // encoding.
    auto did = must(types::DocumentId::try_from_untrusted_cbor(c), "document id");
    // The name is the CBOR size and the value's kind, which keeps the samples apart: in shortest
    // form "abc" takes 4 bytes and 42 takes 2. A new sample with the same size and kind as an old
    // one would overwrite its files.
    std::string n = std::to_string(c.size()) + "_" + std::to_string(static_cast<int>(v.kind()));
    put("document_id", "cbor_" + n, c, 1);
    put("document_id", "tlv_" + n, did.bytes(), 2);
    put("document_id", "view_" + n, did.bytes(), 3);
  }

  Bytes key(32);
  // Gives 32 distinct bytes, from 1 and 8 up to 31 * 7 + 1 = 218, so none wraps and a swapped or
  // lost byte shows up.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  put("peer_id", "key32", base::PeerPubkey(key).to_string());
  // The top six bits of 0xfb are 62, which base64url writes as '-' where plain base64 has '+', so
  // one byte is enough to reach the part of the alphabet where the two differ.
  put("peer_id", "key1", base::PeerPubkey(Bytes{0xfb}).to_string());
  put("peer_id", "empty", "pk");

  auto tc = types::TransportConfig::new_default();
  // Must be written before the assignments below, because the same object is then changed in place
  // for the second input.
  put("transport_config", "default", must(tc.to_cbor(), "transport config"));
  tc.peer_to_peer.lan.enabled = true;
  tc.connect.tcp_servers = {"example.com:4040", "10.0.0.1:12345"};
  tc.connect.websocket_urls = {"wss://example.com/sync"};
  tc.listen.tcp.enabled = true;
  tc.listen.tcp.port = 4444;
  tc.listen.http.tls_key_path = std::filesystem::path("/tmp/key.pem");
  tc.listen.http.identity_provider_verifying_keys = std::vector<std::string>{"k1", "k2"};
  tc.global.sync_group = 7;
  put("transport_config", "changed", must(tc.to_cbor(), "transport config"));

  // The table is shared by the access expression and path harnesses, though some entries are
  // predicates and not plain paths. The two indexes in limits are the largest and smallest 32-bit
  // signed integers.
  for (auto [name, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"chain", "a.b[2]"}, {"quoted", R"(["x y"]['a.b'][0])"}, {"indexes", "[0][-1]"}, {"current", "@"},
           {"empty", ""}, {"spaces", " a . b [ 3 ] "}, {"escapes", R"(['\u00e9\n'].c)"}, {"limits", "a[2147483647][-2147483648]"},
           {"predicate", "name == 'Ann' && age >= 18 || !(done)"}, {"filter", "tags[?@ == 'red'][0]"},
           {"function", "contains(title, 'x') && regex(a, '^b', 'i')"}, {"literals", "{'a': [1, -2.5e3, null, true]} == a[]"}}) {
    put("access_expr", name, std::string_view(text));
    put("crdt_path", name, std::string_view(text));
  }

  put("param_overrides", "known", R"({"attachments_auto_fetch": true, "attachment_repair_forward_capacity": 10})");
  // Mixes an upper-case spelling of a known name, given a string in place of a boolean, with names
  // of other kinds and nested values. What loads is written back and loaded again by the harness,
  // which compares the entries one by one.
  put("param_overrides", "mixed", R"({"ATTACHMENTS_AUTO_FETCH": "no", "unknown_parameter": [1, {"a": null}], "x": 1.5})");
  put("param_overrides", "empty", "{}");
  // Valid JSON whose top level is an array, so it tests the check on the shape of the file and not
  // the JSON parser.
  put("param_overrides", "not_object", "[1, 2]");
}

void documents(const History& h) {
  using crdt::CRDTVersion;
  using crdt::document::Document;
  using crdt::document::DocumentDiff;
  // Numbers the history states for the file names: doc0 is the first, doc1 the second, doc2 the
  // deleted one. Reordering the list gives the same names to other documents.
  int i = 0;
  for (const auto* d : {&h.first, &h.second, &h.deleted}) {
    std::string n = std::to_string(i++);
    // Both versions are written in the slim form, but the arkv form is written for V6 alone.
    for (auto v : {CRDTVersion::V5, CRDTVersion::V6}) {
      auto doc = must(Document::from_latest(v, *d), "from_latest");
      std::string vn = v == CRDTVersion::V5 ? "v5" : "v6";
      put("crdt_document", "doc" + n + "_" + vn + "_slim", tlv::encode_to_vec(must(doc.to_tlv(false), "to_tlv")));
      if (v == CRDTVersion::V6)
        put("crdt_document", "doc" + n + "_" + vn + "_arkv", tlv::encode_to_vec(must(doc.to_tlv(true), "to_tlv")));
    }
    put("slim_record", "doc" + n, must(v5doc::to_cbor_bytes(*d), "slim"), 0);
    // A state without a JSON form is skipped, while a failed CBOR encoding goes through must. In
    // slim_record, modes 0 and 2 are documents as CBOR and JSON, 1 and 3 are diffs in the same
    // order, and 5 is the large diff form.
    if (auto j = v5doc::to_json_string(*d)) put("slim_record", "doc" + n + "_json", *j, 2);
    put("archived_document", "doc" + n, must(v5doc::archive_document(*d), "archive"), 0);
  }
  // A complete diff paired with the actor that takes it.
  v5doc::FullDocumentDiff full{h.second};
  // The diff is archived first and its bytes are placed in the pair, which is then archived
  // itself, so a reader has two archives to open, one inside the other.
  v5doc::FullDocumentDiffWithActor pair{actor(3), must(v5doc::archive_full_diff(full), "full archive")};
  put("archived_document", "pair", must(v5doc::archive_actor_pair(pair), "pair archive"), 1);

  // Diffs: partial at 5 and 6, complete, empty, full, legacy.
  auto second = must(Document::from_latest(CRDTVersion::V6, h.second), "second");
  auto deleted = must(Document::from_latest(CRDTVersion::V6, h.deleted), "deleted");
  std::vector<std::pair<std::string, DocumentDiff>> diffs;
  // A diff is taken against the summary of the state the receiver already has. The first state's
  // summary gives a partial diff, an empty summary gives the complete one, and a state's own
  // summary gives an empty one.
  diffs.emplace_back("partial_v6", DocumentDiff::from_v5(CRDTVersion::V6, h.second.diff(h.first.summary)));
  diffs.emplace_back("partial_v5", DocumentDiff::from_v5(CRDTVersion::V5, h.second.diff(h.first.summary)));
  diffs.emplace_back("deleting_v6", DocumentDiff::from_v5(CRDTVersion::V6, h.deleted.diff(h.second.summary)));
  diffs.emplace_back("complete_v6", DocumentDiff::from_v5(CRDTVersion::V6, h.first.diff(crdt::Summary())));
  diffs.emplace_back("empty_v6", DocumentDiff::from_v5(CRDTVersion::V6, h.first.diff(h.first.summary)));
  diffs.emplace_back("full", must(second.gen_complete_diff(CRDTVersion::V6), "full diff"));
  // Asking for V4 is what produces the legacy form. These entries are meant for the v3 branch in
  // the loop below, which the diffs made with from_v5 do not serve.
  diffs.emplace_back("legacy", must(second.gen_diff(h.first.summary, CRDTVersion::V4), "legacy diff"));
  diffs.emplace_back("legacy_deleting", must(deleted.gen_diff(h.second.summary, CRDTVersion::V4), "legacy diff"));
  for (const auto& [n, d] : diffs) {
    // A diff need not have all of these container forms, so one that yields nothing is skipped and
    // the remaining forms are still written.
    if (auto t = d.to_tlv_simple()) put("crdt_diff", n + "_simple", tlv::encode_to_vec(*t), 0);
    if (auto t = d.to_cbor_tlv()) put("crdt_diff", n + "_cbor", tlv::encode_to_vec(*t), 0);
    if (auto t = d.to_arkv_tlv()) put("crdt_diff", n + "_arkv", tlv::encode_to_vec(*t), 0);
    cbor::Writer w;
    // The writer's bytes are used after a successful call alone, so a partly written record does
    // not become an input.
    if (crdt::document::serialize_diff(crdt::document::TLVFormatKind::ContainerTLVArkv, d, w))
      put("crdt_diff", n + "_record", w.data(), 1);
    auto inner = must(d.versioned().inner(), "diff inner");
    // The variant holds pointers, so get_if returns a pointer to a pointer and the diff is reached
    // with two dereferences. An alternative other than the v5 and v3 ones gets no record files.
    if (const auto* const* v5 = std::get_if<const v5doc::DocumentDiff*>(&inner)) {
      put("slim_record", "diff_" + n, must(v5doc::to_cbor_bytes(**v5), "slim diff"), 1);
      if (auto j = v5doc::to_json_string(**v5)) put("slim_record", "diff_" + n + "_json", *j, 3);
      auto large = crdt::v5::large_document::DocumentDiffRef::from(**v5);
      if (auto l = crdt::v5::large_document::to_cbor_bytes(large)) put("slim_record", "large_diff_" + n, *l, 5);
      put("archived_diff", n, must(v5doc::archive_diff(**v5), "archive diff"));
    } else if (const auto* const* v3 = std::get_if<const crdt::v3::document::DocumentDiff*>(&inner)) {
      put("legacy_record", "diff_" + n, must(crdt::legacy::diff_to_cbor(**v3), "legacy diff cbor"), 2);
      if (auto j = crdt::legacy::diff_to_json(**v3)) put("legacy_record", "diff_" + n + "_json", *j, 3);
    }
  }
  // Stored documents of the older generations: single TLVs around hand-made records.
  for (const auto& [n, rec] : legacy_documents()) {
    put("legacy_record", "doc_" + n, rec.cbor, 0);
    put("legacy_record", "doc_" + n + "_json", rec.json, 1);
    // The same record wrapped as a TLV joins the V5 and V6 documents in crdt_document, so that
    // harness sees the older generations too.
    put("crdt_document", "legacy_" + n, rec.tlv());
  }
}

// ZQL statements of every kind (with CBOR arguments for the statement road) and expressions.
void statements() {
  // A row's name becomes a file name in two harness directories, so names must be unique within
  // the table and must not equal another row's name plus one of the suffixes added below. The last
  // row breaks off after FROM on purpose, to cover a refused statement.
  const std::pair<const char*, const char*> kStatements[] = {
      {"select_all", "SELECT * FROM cars"},
      {"select_where", "SELECT make, year AS y FROM cars WHERE year > :min AND make LIKE 'a%' ORDER BY year DESC LIMIT 5 OFFSET 1"},
      {"select_group", "SELECT make, count(*) AS n, sum(year) FROM cars GROUP BY make HAVING count(*) >= 1 ORDER BY make"},
      {"select_paths", "SELECT o.p, o.q[1], tags[0], o.*, RAW year FROM cars WHERE ANY t IN tags SATISFIES t = 'x' END"},
      {"select_join", "SELECT * FROM cars AS a LEFT OUTER JOIN people AS b ON a._id = b._id"},
      {"select_subquery", "SELECT * FROM ((SELECT make FROM cars WHERE year BETWEEN 1990 AND 2005)) AS s"},
      {"select_ids", "SELECT * FROM cars USE IDS [1, 'two']"},
      {"select_variable", "SELECT * FROM cars WHERE @x + 1 > year OR 2-@S.t = 0"},
      {"select_distinct", "SELECT DISTINCT make FROM cars WHERE make IS NOT MISSING AND year IN [1999, 2001]"},
      {"select_directive", "SELECT /*+ {\"k\": 1} */ * FROM cars WHERE (a, b) = (1, 2) OR EXISTS (SELECT * FROM people)"},
      {"select_cases", "SELECT CASE WHEN year > 2000 THEN 'new' ELSE 'old' END, SUBSTRING(make FROM 1 FOR 1), "
                       "TRIM(LEADING 'x' FROM make), POSITION('a' IN make), CAST(year AS STRING) FROM cars"},
      {"select_strings", "SELECT 'it\\'s', \"a\\\"b\", E'\\n', X'0F', make LIKE 'a!%' ESCAPE '!' FROM cars"},
      {"select_transform", "SELECT ARRAY t FOR t IN tags WHEN t <> 'y' END, OBJECT k:v FOR k:v IN o END FROM cars"},
      {"select_system", "SELECT * FROM system:collections"},
      {"insert", "INSERT INTO cars DOCUMENTS ({'_id': 9, 'make': :make, 'year': 2020})"},
      {"insert_conflict", "INSERT INTO cars DOCUMENTS ({'_id': 1, 'make': 'z'}) ON ID CONFLICT DO UPDATE"},
      {"insert_typed", "INSERT INTO COLLECTION people (`n` PN_COUNTER) DOCUMENTS ({'_id': 2, 'n': 1}) ON ID CONFLICT DO NOTHING"},
      {"update", "UPDATE cars SET year = year + 1, o.p = :p UNSET price WHERE make = 'a' RETURNING *"},
      {"update_apply", "UPDATE COLLECTION people (`n` PN_COUNTER) APPLY n PN_INCREMENT BY 2 WHERE _id = 1"},
      {"delete", "DELETE FROM cars WHERE _id = 'two'"},
      {"evict", "EVICT FROM cars WHERE year < 2000"},
      {"explain", "EXPLAIN SELECT * FROM cars WHERE _id = 1"},
      {"index", "CREATE INDEX IF NOT EXISTS by_year ON cars (year)"},
      {"drop_index", "DROP INDEX IF EXISTS by_year ON cars"},
      {"alter", "ALTER SYSTEM SET zql_enable_filter_pushdown = false"},
      {"show", "SHOW zql_enable_filter_pushdown"},
      {"advise", "ADVISE SELECT * FROM cars WHERE year = 1"},
      {"refused", "SELECT * FROM cars WHERE a IN SELECT * FROM"},
  };
  using types::Value;
  // One map serves the whole table: it has entries for :min, :make and :p, and goes along with
  // statements that use no arguments as well.
  Value::Object args;
  args.emplace("min", Value::i64(1990));
  args.emplace("make", Value::string("m"));
  args.emplace("p", Value::array({Value::u64(1), Value::null()}));
  args.emplace("x", Value::f64(1.5));
  const Bytes cbor = types::to_cbor_bytes(Value::object(std::move(args)));
  for (const auto& [name, text] : kStatements) {
    const std::string_view t(text);
    put("zql_statement", name, t, 0);
    put("zql_statement", std::string(name) + "_in_transaction", t, 1);
    Bytes with_args(t.begin(), t.end());
    // A zero byte parts the statement from its arguments. The text comes from a C string and
    // cannot hold a zero, so the first one is the boundary. Later zeros may belong to the CBOR;
    // the encoding of 1.5 has some.
    with_args.push_back(0);
    with_args.insert(with_args.end(), cbor.begin(), cbor.end());
    put("zql_statement", std::string(name) + "_args", with_args, 0);
    put("zql_round_trip", name, t, 0);
    // In zql_round_trip, modes 0 and 2 carry statements and modes 1 and 3 carry the expressions at
    // the end of this function; the higher number of each pair is the v4 variant.
    put("zql_round_trip", std::string(name) + "_v4", t, 2);
  }
  // Documents as deep as a stored document may be (30 levels of maps, the document's own
  // included) and one level deeper, written by a statement and by CBOR arguments, then read back
  // and rendered as items; arguments as deep as the value reader reads, rendered as items at that
  // depth and one deeper; and numbers at the edges of the floats and integers, rendered as items.
  auto nested_text = [](int levels) {
    // Builds from the inside out: 0 levels give 1, and 2 levels give {'a': {'a': 1}}.
    std::string v = "1";
    for (int i = 0; i < levels; ++i) v = "{'a': " + v + "}";
    return v;
  };
  // The same nest as nested_text, as a Value. The inner value is moved into its map before v is
  // assigned again, so the growing nest need not be copied at each level.
  auto nested_value = [](int levels) {
    Value v = Value::i64(1);
    for (int i = 0; i < levels; ++i) {
      Value::Object o;
      o.emplace("a", std::move(v));
      v = Value::object(std::move(o));
    }
    return v;
  };
  // Begins with a space because it is appended straight to a select list. Naming a single id keeps
  // the result to at most one row, so an expression is not rendered once per car.
  const std::string kOneRow = " FROM cars USE IDS 1";
  for (int levels : {30, 31}) {
    const std::string n = std::to_string(levels);
    // Replayed in name order: each collection is written before it is read.
    put("zql_statement", "deep_" + n + "_insert",
        "INSERT INTO deep" + n + " DOCUMENTS ({'_id': 'd', 'v': " + nested_text(levels - 1) + "})", 0);
    put("zql_statement", "deep_" + n + "_select", "SELECT * FROM deep" + n, 0);
    // Copies the nested value to a second field at the same depth, so the document gets wider
    // without getting deeper.
    put("zql_statement", "deep_" + n + "_update", "UPDATE deep" + n + " SET w = v WHERE _id = 'd' RETURNING *", 1);
    // The row's own map counts as a level, hence levels - 1 here as in the insert: 29 written
    // levels plus the row make 30.
    put("zql_statement", "deep_" + n + "_literal", "SELECT " + nested_text(levels - 1) + " AS v" + kOneRow, 0);
  }
  // The arguments' map is a level of its own: 126 levels under it are the deepest the reader reads.
  for (int levels : {30, 31, 126}) {
    const std::string n = std::to_string(levels);
    Value::Object doc;
    doc.emplace("_id", Value::string("d"));
    // The document's map is one level, so levels - 1 below it make the document exactly levels
    // deep, the same as v. Under the arguments' map, 126 therefore becomes 127 in both entries.
    doc.emplace("v", nested_value(levels - 1));
    Value::Object deep_args;
    deep_args.emplace("doc", Value::object(std::move(doc)));
    deep_args.emplace("v", nested_value(levels));
    const Bytes deep_cbor = types::to_cbor_bytes(Value::object(std::move(deep_args)));
    auto with = [&](const std::string& text) {
      Bytes b(text.begin(), text.end());
      b.push_back(0);
      b.insert(b.end(), deep_cbor.begin(), deep_cbor.end());
      return b;
    };
    put("zql_statement", "deep_args_" + n + "_insert", with("INSERT INTO deep_args" + n + " DOCUMENTS (:doc)"), 0);
    put("zql_statement", "deep_args_" + n + "_select", with("SELECT * FROM deep_args" + n), 0);
    put("zql_statement", "deep_args_" + n + "_value", with("SELECT :v AS v" + kOneRow), 0);
    // The array adds its level in the statement and not in the arguments. With 126, the CBOR stays
    // within the reader's depth while the rendered value reaches 127 levels.
    put("zql_statement", "deep_args_" + n + "_value_deeper", with("SELECT [:v] AS w" + kOneRow), 1);
  }
  // These select lists have no FROM; the loop below appends it. The literals stand at the limits
  // of a double and of 64-bit integers: 4.9e-324 is the smallest subnormal,
  // 2.2250738585072014e-308 the smallest normal, and 18446744073709551615 is 2^64 - 1. acos(2)
  // lies outside the function's domain.
  const std::pair<const char*, const char*> kNumbers[] = {
      {"number_overflow", "SELECT 1e400 AS a, -1e400 AS b, ceil(1e400) AS c, year * 1e308 * 10 AS d"},
      {"number_nan", "SELECT CAST('NaN' AS FLOAT) AS n, CAST('-inf' AS FLOAT) AS i, acos(2) AS a, [0.0 / 0.0] AS z"},
      {"number_subnormal", "SELECT 4.9e-324 AS a, -4.9e-324 AS b, year / 4.9e-324 AS q"},
      {"number_smallest_normal", "SELECT 2.2250738585072014e-308 AS a, 1.7976931348623157e308 AS m, -0.0 AS z"},
      {"number_integer_edge", "SELECT abs(-9223372036854775808) AS a, 18446744073709551615 + 1 AS c, "
                              "9223372036854775807 * 2 AS d, 18446744073709551615 AS e, -9223372036854775808 - 1 AS f"},
      {"number_integer_negation", "SELECT -(-9223372036854775808) AS b"},
  };
  for (const auto& [name, text] : kNumbers) put("zql_statement", name, std::string(text) + kOneRow, 0);

  // Bare expressions that are not statements, so they go to the round-trip harness alone, under
  // its expression modes.
  const std::pair<const char*, const char*> kExprs[] = {
      {"expr_variables", "@x + 1 > year AND @ns.v * -2 <> 2-@S"},
      {"expr_chains", "a AND b AND c AND d OR e AND (f OR g) OR NOT h = i"},
      {"expr_operators", "-a * b + c / d % e || f, x IS NOT DISTINCT FROM y AND z"},
      {"expr_in", "x IN (1, 'a', :p) AND x NOT IN tags[0] AND x IN UNNEST(a.b) AND x IN (1, y)"},
      {"expr_paths", "a.b[0].[k].*"},
      {"expr_literals", "[1, 'a', [true, NULL], {'k': MISSING}, 10L, 0xff, 1.5e3, \"d\\\"q\"]"},
      {"expr_calls", "sum(x) OVER (PARTITION BY a ORDER BY c DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"},
      {"expr_like", "s LIKE 'a\\'%' ESCAPE '\\'' OR s NOT ILIKE 'b' OR s SIMILAR TO 'c'"},
      {"expr_search", "ANY AND EVERY v IN arr SATISFIES v > 1 END OR EVERY i:v WITHIN doc SATISFIES i = v END"},
      {"expr_factorial", "- -5! + +-a -> 'b'"},
  };
  for (const auto& [name, text] : kExprs) {
    put("zql_round_trip", name, std::string_view(text), 1);
    put("zql_round_trip", std::string(name) + "_v4", std::string_view(text), 3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fuzz/corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  // The history is built once and passed to both envelopes and documents, so the document frame
  // and the document files come from the same states.
  auto h = history();
  values_and_encodings();
  envelopes(h);
  identifiers();
  documents(h);
  statements();
  return 0;
}
