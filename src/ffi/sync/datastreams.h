#pragma once
// The data-stream functions of the C interface: each interface value the host holds is one
// reference to a box around the link's shared object; the functions only marshal.

#include <cstdint>
#include <memory>

#include "link2/host/datastreams.h"
#include "zelto.h"

namespace zelto::ffi::datastreams {

// The C value of an endpoint (one new reference); how the instance's endpoint, or a test's,
// reaches the host.
Endpoint_t endpoint_to_c(std::shared_ptr<link2::host::IEndpoint> endpoint);

// Boxes alive now, of every interface: each retain adds one, each release takes one away.
std::int64_t live_boxes_for_testing();

}  // namespace zelto::ffi::datastreams
