#include "lume_peer_store/metrics.h"

namespace zelto::lume_peer_store::store_metrics {

ZELTO_HISTOGRAM_META(kTxnCommitMeta, kStoreSecondsConfig, "zelto.store.transaction.commit_secs");
ZELTO_HISTOGRAM_META(kTxnLockWaitMeta, kStoreSecondsConfig, "zelto.store.transaction.lock_wait_secs");
ZELTO_HISTOGRAM_META(kTxnMonotonicWaitMeta, kStoreSecondsConfig, "zelto.store.transaction.monotonic_wait_secs");
ZELTO_HISTOGRAM_META(kTxnLockHoldMeta, kStoreSecondsConfig, "zelto.store.transaction.lock_hold_secs");
ZELTO_HISTOGRAM_META(kEventDelayMeta, kStoreSecondsConfig, "zelto.store.database.event_delay_secs");

}  // namespace zelto::lume_peer_store::store_metrics
