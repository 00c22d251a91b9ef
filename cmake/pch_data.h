// The standard, fmt and Boost headers the data layers (the value model, identifiers and CRDTs)
// include almost everywhere, compiled once per target that asks. No Asio (these layers never wait)
// but the coroutine frame cache's declarations, which every file of the tree reads first.
#pragma once
#include "asio_frame_cache.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
