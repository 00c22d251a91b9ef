// The native replication message: what one carrier between two peers exchanges, whichever
// message version it writes. A doc-sync session message or an attachment-transfer message; a
// received message of a kind this build does not know is Other, and is dropped.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "peer/service/message/blob_message.h"
#include "sync_docs/message/doc_message.h"

namespace zelto::peer::service::message {

using sync_docs::message::DocMessage;

struct OtherMessage {
  friend bool operator==(const OtherMessage&, const OtherMessage&) = default;
};

class UnifiedMessage {
 public:
  using Variant = std::variant<OtherMessage, DocMessage, BlobMessage>;

  UnifiedMessage() = default;  // Other
  UnifiedMessage(OtherMessage o) : v_(o) {}                 // NOLINT
  UnifiedMessage(DocMessage m) : v_(std::move(m)) {}        // NOLINT
  UnifiedMessage(BlobMessage m) : v_(std::move(m)) {}       // NOLINT
  static UnifiedMessage other() { return UnifiedMessage(); }

  bool is_other() const { return std::holds_alternative<OtherMessage>(v_); }
  const DocMessage* doc() const { return std::get_if<DocMessage>(&v_); }
  DocMessage* doc() { return std::get_if<DocMessage>(&v_); }
  const BlobMessage* blob() const { return std::get_if<BlobMessage>(&v_); }
  BlobMessage* blob() { return std::get_if<BlobMessage>(&v_); }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // "Other", "Doc(<doc message debug>)" or "Blob(<blob message debug>)".
  std::string debug() const;

  friend bool operator==(const UnifiedMessage&, const UnifiedMessage&) = default;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const UnifiedMessage& m);

}  // namespace zelto::peer::service::message
