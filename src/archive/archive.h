// Zero-copy archives: the core format, texts and containers. See core.h for the format rules
// and for how a type becomes archivable.
#pragma once

#include "archive/containers.h"
#include "archive/core.h"
#include "archive/text.h"
