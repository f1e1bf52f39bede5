// The runtime's words for asynchronous work, for the interfaces of the layers above
// the core: where work runs, and the coroutine that does it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tessul {

// What runs handlers and coroutines: the runtime's io_context, or a strand of it.
using executor = asio::any_io_executor;

// A coroutine of the runtime, resumed on its executor.
template <class T>
using awaitable = asio::awaitable<T>;

}  // namespace tessul
