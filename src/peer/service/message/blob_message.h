// The attachment-transfer message as the replication message format carries it. The types are
// the transfer's own (peer/transfer/message/blob_message.h): one set serves the blob frames and
// the unified message, which differ only in their envelope and the spelling of error kinds.
#pragma once

#include "peer/transfer/message/blob_message.h"

namespace zelto::peer::service::message {

using transfer::message::AttachmentAvailabilityDataPayload;
using transfer::message::AttachmentAvailabilityIdsPayload;
using transfer::message::AttachmentChunkPayload;
using transfer::message::AttachmentErrPayload;
using transfer::message::AttachmentGetPayload;
using transfer::message::AttachmentId;
using transfer::message::BlobMessage;
using transfer::message::MessageBytes;
using transfer::message::to_string;
using AttachmentRange = transfer::message::ByteRange;
using AttachmentErrKind = transfer::message::AttachmentErrorKind;

}  // namespace zelto::peer::service::message
