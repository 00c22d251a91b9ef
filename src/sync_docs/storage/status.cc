/*
 * Maps a session status to fixed text that stays valid for the whole program.
 */
#include "sync_docs/storage/status.h"

namespace zelto::sync_docs::storage {

std::string_view sync_session_status_text(SyncSessionStatus status) noexcept {
  switch (status) {
    case SyncSessionStatus::NotConnected: return "Not Connected";
    case SyncSessionStatus::Connected: return "Connected";
    case SyncSessionStatus::Disabled: return "Disabled";
  }
  // A value outside the enumerators, such as a cast 3, reads as not connected.
  return "Not Connected";
}

}  // namespace zelto::sync_docs::storage
