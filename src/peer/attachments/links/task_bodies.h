#pragma once
// The link recording and garbage collection of one application's attachment store, as the bodies
// that "attachments_tasks" runs: the links maintainer (inside the supervisor's own task) and, when
// the application has a document store, the janitor. Both reach the component only through a weak
// reference, upgraded for one run or one collection at a time.
#include <memory>
#include <optional>

#include "backpress/channel.h"
#include "lume_peer_store/lume_peer_store.h"
#include "peer/attachments/gc/garbage_collect.h"
#include "peer/attachments/links/link_recording.h"
#include "peer/attachments/worker/attachments_tasks.h"
#include "service_registry/service_registry.h"
#include "store/event.h"

namespace zelto::peer::attachments::links {

// What recording and collection work on, taken from the component.
LinkTarget link_target(const Attachments& attachments);
gc::GcTarget gc_target(const Attachments& attachments, const blob_storage::DynamicBlobStore& blobs);

// The bodies for AttachmentsTasks::start. Their `keep` holds the receiving ends of the linked and
// collected commit-id watches for as long as the tasks live.
AttachmentsTasks::Bodies make_task_bodies(backpress::Receiver<store::event::DatabaseEvent> events,
                                          std::optional<lume_peer_store::lume_peer_store::LumePeerStore> store,
                                          std::weak_ptr<Attachments> attachments,
                                          service_registry::ServiceRegistry registry);

}  // namespace zelto::peer::attachments::links
