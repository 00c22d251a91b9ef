#pragma once
// The local operations of the add-wins/remove-wins map, applied under the dot of one local
// change (built by the document from values and mutators).
//
//   EmbeddedOp  one operation on one typed value; its CRDT type picks the variant it writes.
//   MapFieldOp  one operation on one key of a map: update a variant, remove one variant
//               (add-wins or remove-wins), remove the key's latest variant, remove them all.
//   EntryOp     what one entry takes: an EmbeddedOp or a removal.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/values/awset.h"
#include "crdt/values/stcounter.h"
#include "types/ids/attachment_handle.h"
#include "types/value/value.h"

namespace zelto::crdt {

using types::CrdtType;

struct MapFieldOp;

// Register write of a plain value.
struct RegisterWrite {
  types::Value value;
};
// Attachment write.
struct AttachmentWrite {
  types::AttachmentHandle handle;
};
// Counter increment (positive or negative).
struct CounterIncrement {
  double amount = 0.0;
};
// Operations on the keys of a nested map, applied in order.
struct MapOps {
  std::vector<MapFieldOp> ops;
};

struct EmbeddedOp {
  // Alternatives in the order of their CRDT types' kinds as the value model lists them.
  std::variant<RegisterWrite, AttachmentWrite, CounterIncrement, MapOps, StCounterOp, SetOp> op;

  // The CRDT type the operation writes.
  CrdtType crdt_type() const noexcept;
  std::string debug() const;
};

struct MapFieldOp {
  struct Update {
    std::string key;
    EmbeddedOp op;
  };
  // Removes the (key, crdt_type) variant; a remove-wins removal removes the key's map,
  // register, counter and attachment variants whatever `crdt_type` says.
  struct Remove {
    std::string key;
    CrdtType crdt_type = CrdtType::Register;
    bool remove_wins = false;
  };
  // Removes the key's variant with the newest live dot.
  struct RemoveLatest {
    std::string key;
  };
  // Removes every live variant of the key.
  struct RemoveAll {
    std::string key;
  };

  std::variant<Update, Remove, RemoveLatest, RemoveAll> op;

  const std::string& key() const noexcept;
};

// The removal an entry takes.
struct EntryRemove {
  bool remove_wins = false;
};

using EntryOp = std::variant<EmbeddedOp, EntryRemove>;

// Builders for readable call sites and tests.
MapFieldOp set_register(std::string key, types::Value v);
MapFieldOp set_attachment(std::string key, types::AttachmentHandle h);
MapFieldOp increment(std::string key, double amount);
MapFieldOp update_map(std::string key, std::vector<MapFieldOp> ops);
MapFieldOp stcounter_op(std::string key, StCounterOp op);
MapFieldOp set_op(std::string key, SetOp op);
MapFieldOp remove(std::string key, CrdtType type, bool remove_wins = false);
MapFieldOp remove_latest(std::string key);
MapFieldOp remove_all(std::string key);

}  // namespace zelto::crdt
