#include "peer/service/session/unified_session.h"

namespace zelto::peer::service::session {

// Compiled once here; carriers only link it.
template class BasicUnifiedSyncSession<sync_docs::session::DocSession>;

}  // namespace zelto::peer::service::session
