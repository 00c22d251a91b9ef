// The identity configuration a host hands to the older constructors, as the heap record behind
// the C type `IdentityConfig_t`. The constructor that receives one takes ownership.
#pragma once

#include "auth/identity_config.h"

struct IdentityConfig {
  zelto::auth::identity_config::IdentityConfig config;
};
