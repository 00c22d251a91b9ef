#pragma once
// The project's coroutine type. Every asynchronous operation is a Task<T>;
// it runs on the executor of the runtime that awaits or spawns it.
#include <boost/asio/awaitable.hpp>

namespace zelto::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace zelto::runtime
