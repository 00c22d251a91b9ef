// The headers the libraries that ask (PCH) parse in nearly every compile: the standard library and
// the Asio headers of pch_boost.h, compiled once per set of library flags. Nothing whose meaning depends on a
// definition a library may or may not have (fmt and Boost.JSON switch their export attributes on
// FMT_SHARED and BOOST_JSON_DYN_LINK, which not every library inherits).
#pragma once
#include "pch_boost.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>
