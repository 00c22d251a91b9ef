// Writes the stored forms under testdata/ with the current writers (and the hand-spelt records
// of the older generations, which nothing writes any more), then the expected text of each.
// Run once when a new format version is added; the bytes are checked in and never rewritten.
//   testdata_generate <testdata directory>            the bytes (existing files are kept)
//   testdata_generate <testdata directory> --expected the .expected texts of every file
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cbor/writer.h"
#include "crdt/archived/archived_document.h"
#include "crdt/diff/diff_tlv.h"
#include "crdt/document/document.h"
#include "crdt/legacy/legacy_doc.h"
#include "crdt/records/v5_records.h"
#include "crdt/diff/versioned_diff.h"
#include "legacy_samples.h"
#include "samples.h"
#include "stored_forms.h"
#include "tlv/envelope.h"

namespace {

using namespace zelto;
using namespace zelto::fuzz::samples;
namespace fs = std::filesystem;
namespace v5doc = crdt::v5::document;
using crdt::CRDTVersion;
using crdt::document::Document;
using crdt::document::DocumentDiff;
using Bytes = std::vector<std::uint8_t>;

fs::path g_root;

// Stores one form as a .bin file in the folder named by kind. That folder has to be listed in
// testdata::kKinds, as only those are read when the expected texts are made.
void put(std::string_view kind, const std::string& name, std::span<const std::uint8_t> b) {
  fs::path p = g_root / kind / (name + ".bin");
  fs::create_directories(p.parent_path());
  // A rerun therefore adds files only for new names, and of two puts with the same kind and name
  // the first one stays. The caller has built the bytes by then, so the writers run even for files
  // that exist.
  if (fs::exists(p)) return;  // stored bytes are never rewritten
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
void put(std::string_view kind, const std::string& name, std::string_view s) {
  put(kind, name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Stores the three states in the history, each as V5 and V6 containers and as bare records, then
// the pair form and the legacy documents. A name joins version, form and state, such as
// v6_slim_container_deleted, and must stay unique within its kind.
void documents(const History& h) {
  const std::pair<const char*, const v5doc::Document*> states[] = {
      {"written", &h.first}, {"changed", &h.second}, {"deleted", &h.deleted}};
  for (const auto& [state, d] : states) {
    std::string s(state);
    for (auto v : {CRDTVersion::V5, CRDTVersion::V6}) {
      std::string vn = v == CRDTVersion::V5 ? "v5" : "v6";
      auto doc = must(Document::from_latest(v, *d), "from_latest");
      put("document_tlv", vn + "_slim_container_" + s, tlv::encode_to_vec(must(doc.to_tlv(false), "slim container")));
      if (v == CRDTVersion::V6)
        put("document_tlv", vn + "_archived_container_" + s, tlv::encode_to_vec(must(doc.to_tlv(true), "archived container")));
    }
    // The bare records are made from the state itself, not from doc, so they sit outside the
    // version loop and are written once per state.
    put("slim_document", s, must(v5doc::to_cbor_bytes(*d), "slim record"));
    put("archived_document", s, must(v5doc::archive_document(*d), "archive"));
  }
  // A stored document made from a complete diff: the archived member pairs the actor with the
  // diff's archive.
  auto second = must(Document::from_latest(CRDTVersion::V6, h.second), "second");
  auto full = must(second.gen_complete_diff(CRDTVersion::V6), "complete diff");
  auto from_full = must(Document::from_actor_and_complete_diff(actor(3), std::move(full)), "from complete diff");
  put("document_tlv", "v6_archived_with_actor_container", tlv::encode_to_vec(must(from_full.to_tlv(true), "pair container")));

  // Each legacy sample is stored three times, in different folders: as a single TLV, as CBOR and
  // as JSON.
  for (const auto& [name, rec] : legacy_documents()) {
    put("document_tlv", name + "_single", rec.tlv());
    put("legacy_document_cbor", name, rec.cbor);
    put("legacy_document_json", name, rec.json);
  }
}

void diffs(const History& h) {
  auto first = must(Document::from_latest(CRDTVersion::V6, h.first), "first");
  auto second = must(Document::from_latest(CRDTVersion::V6, h.second), "second");
  auto deleted = must(Document::from_latest(CRDTVersion::V6, h.deleted), "deleted");
  std::vector<std::pair<std::string, DocumentDiff>> all;
  for (auto v : {CRDTVersion::V5, CRDTVersion::V6}) {
    std::string vn = v == CRDTVersion::V5 ? "v5" : "v6";
    // The argument is the summary to diff against: partial is second over first, deleting is
    // deleted over second, and complete takes first over an empty summary, so nothing counts as
    // known.
    all.emplace_back(vn + "_partial", DocumentDiff::from_v5(v, h.second.diff(h.first.summary)));
    all.emplace_back(vn + "_deleting", DocumentDiff::from_v5(v, h.deleted.diff(h.second.summary)));
    all.emplace_back(vn + "_complete", DocumentDiff::from_v5(v, h.first.diff(crdt::Summary())));
  }
  all.emplace_back("v6_full", must(second.gen_complete_diff(CRDTVersion::V6), "full"));
  all.emplace_back("v4_legacy_partial", must(second.gen_diff(h.first.summary, CRDTVersion::V4), "legacy"));
  all.emplace_back("v4_legacy_deleting", must(deleted.gen_diff(h.second.summary, CRDTVersion::V4), "legacy"));
  for (const auto& [n, d] : all) {
    put("diff_tlv", n + "_single", tlv::encode_to_vec(must(d.to_tlv_simple(), "single TLV")));
    if (auto t = d.to_tlv_container(false)) put("diff_tlv", n + "_slim_container", tlv::encode_to_vec(*t));
    // Diffs of kind V5 get no archived container file even when a TLV comes back.
    if (auto t = d.to_tlv_container(true); t && d.versioned().kind() != crdt::document::VersionedDiff::Kind::V5)
      put("diff_tlv", n + "_archived_container", tlv::encode_to_vec(*t));
    for (auto [fn, kind] : {std::pair{"simple", crdt::document::TLVFormatKind::SimpleTLV},
                            std::pair{"container", crdt::document::TLVFormatKind::ContainerTLV},
                            std::pair{"archived", crdt::document::TLVFormatKind::ContainerTLVArkv}}) {
      // Each format gets a fresh writer, so nothing from a format that serialize_diff turns down
      // can end up in the next file.
      cbor::Writer w;
      if (crdt::document::serialize_diff(kind, d, w)) put("diff_record", n + "_" + fn, w.data());
    }
    auto inner = must(d.versioned().inner(), "inner");
    // The variant holds pointers, so get_if gives a pointer to a pointer and the diff is two
    // dereferences away. An inner form that matches neither branch, such as FullDocumentDiff, gets
    // no bare file.
    if (const auto* const* v5 = std::get_if<const v5doc::DocumentDiff*>(&inner)) {
      put("slim_diff", n, must(v5doc::to_cbor_bytes(**v5), "slim diff"));
      put("archived_diff", n, must(v5doc::archive_diff(**v5), "archived diff"));
    } else if (const auto* const* v3 = std::get_if<const crdt::v3::document::DocumentDiff*>(&inner)) {
      put("legacy_diff_cbor", n, must(crdt::legacy::diff_to_cbor(**v3), "legacy diff cbor"));
      put("legacy_diff_json", n, must(crdt::legacy::diff_to_json(**v3), "legacy diff json"));
    }
  }
}

void expected() {
  for (auto kind : testdata::kKinds) {
    fs::path dir = g_root / kind;
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      // The .expected files go into the same folder that is being walked, so this check keeps them
      // from being described in turn.
      if (e.path().extension() != ".bin") continue;
      std::ifstream in(e.path(), std::ios::binary);
      Bytes b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      fs::path out = e.path();
      out.replace_extension(".expected");
      // Unlike the bytes, the texts are overwritten on each run. A file that fails to read still
      // gets a text with the error in it, which the read-back test then refuses.
      std::ofstream(out, std::ios::binary | std::ios::trunc) << testdata::describe(kind, b);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The only second argument accepted is --expected; anything else ends with status 2 before a
  // file is touched.
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--expected") != 0)) {
    std::fprintf(stderr, "usage: %s <testdata directory> [--expected]\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  // The two modes are separate runs: the bytes have to be on disk before --expected has something
  // to describe.
  if (argc == 3) {
    expected();
    return 0;
  }
  auto h = history();
  documents(h);
  diffs(h);
  return 0;
}
