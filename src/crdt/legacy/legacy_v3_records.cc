#include "crdt/legacy/legacy_v3_records.h"

#include <array>
#include <string_view>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/values/counter.h"
#include "crdt/legacy/legacy_v4_records.h"
#include "crdt/records/record_io.h"
#include "types/value/json_item.h"

namespace zelto::crdt::v3::document {
namespace {

using Result = std::expected<void, cbor::Error>;

constexpr std::array<std::string_view, 2> kDocumentKeys = {"m", "r"};
constexpr std::array<std::string_view, 4> kDiffKeys = {"v", "r", "c", "d"};

using record_io::is_null;

using record_io::assign;

std::expected<bool, cbor::Error> read_bool(const cbor::Item& h) {
  if (h.type != cbor::Type::Bool) return std::unexpected(cbor::invalid_type(cbor::describe(h), "a boolean"));
  return h.boolean();
}

std::expected<bool, cbor::Error> read_bool_json(const types::JsonItem& j) {
  if (const auto* b = std::get_if<bool>(&j.v)) return *b;
  return std::unexpected(cbor::invalid_type(j.describe(), "a boolean"));
}

}  // namespace

std::expected<Document, cbor::Error> read_document(cbor::Reader& r, const cbor::Item& head) {
  Document d;
  auto res = v4::legacy_detail::read_record(r, head, "struct Document", kDocumentKeys, 0b11,
                                            [&](std::size_t i, const cbor::Item& h) -> Result {
                                              if (i == 0) return assign(v4::read_metadata(r, h), d.m);
                                              return assign(v4::read_doc_map_entry(r, h), d.r);
                                            });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

std::expected<DocumentDiff, cbor::Error> read_document_diff(cbor::Reader& r, const cbor::Item& head) {
  DocumentDiff d;
  auto res = v4::legacy_detail::read_record(r, head, "struct DocumentDiff", kDiffKeys, 0b101,
                                            [&](std::size_t i, const cbor::Item& h) -> Result {
                                              switch (i) {
                                                case 0: return assign(read_summary(r, h), d.v);
                                                case 1: return assign(read_summary(r, h), d.r);
                                                case 2: return assign(read_bool(h), d.c);
                                                default:
                                                  if (is_null(h)) return {};
                                                  return assign(v4::read_diff_map_entry(r, h), d.d);
                                              }
                                            });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

std::expected<Document, cbor::Error> read_document_json(const types::JsonItem& j) {
  Document d;
  auto res = record_detail::read_json_record(j, "Document", kDocumentKeys, 0b11,
                                             [&](std::size_t i, const types::JsonItem& item) -> Result {
                                               if (i == 0) return assign(v4::read_metadata_json(item), d.m);
                                               return assign(v4::read_doc_map_entry_json(item), d.r);
                                             });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

std::expected<DocumentDiff, cbor::Error> read_document_diff_json(const types::JsonItem& j) {
  DocumentDiff d;
  auto res = record_detail::read_json_record(j, "DocumentDiff", kDiffKeys, 0b101,
                                             [&](std::size_t i, const types::JsonItem& item) -> Result {
                                               switch (i) {
                                                 case 0: return assign(read_summary_json(item), d.v);
                                                 case 1: return assign(read_summary_json(item), d.r);
                                                 case 2: return assign(read_bool_json(item), d.c);
                                                 default:
                                                   if (item.is_null()) return {};
                                                   return assign(v4::read_diff_map_entry_json(item), d.d);
                                               }
                                             });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const DocumentDiff& d) {
  w.map(2 + std::uint64_t{!d.r.empty()} + std::uint64_t{d.d.has_value()});
  w.text("v");
  if (auto r = crdt::write_cbor(w, d.v); !r) return r;
  if (!d.r.empty()) {
    w.text("r");
    if (auto r = crdt::write_cbor(w, d.r); !r) return r;
  }
  w.text("c");
  w.boolean(d.c);
  if (d.d) {
    w.text("d");
    return v4::write_cbor(w, *d.d);
  }
  return {};
}

std::expected<void, cbor::Error> append_json(std::string& out, const DocumentDiff& d) {
  out += "{\"v\":";
  if (auto r = crdt::append_json(out, d.v); !r) return r;
  if (!d.r.empty()) {
    out += ",\"r\":";
    if (auto r = crdt::append_json(out, d.r); !r) return r;
  }
  out += d.c ? ",\"c\":true" : ",\"c\":false";
  if (d.d) {
    out += ",\"d\":";
    if (auto r = v4::append_json(out, *d.d); !r) return r;
  }
  out += '}';
  return {};
}

}  // namespace zelto::crdt::v3::document
