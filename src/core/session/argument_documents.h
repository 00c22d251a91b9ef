#pragma once
// The documents of a host's arguments held as the CBOR bytes it handed them in, as a statement
// of the session takes them (Statements::execute).
#include "zql/resolver/arguments/argument_documents.h"

namespace zelto::core::session {

using ArgumentDocuments = zql::resolver::ArgumentDocuments;

}  // namespace zelto::core::session
