#pragma once
// A fixed pool of threads over numbered pieces of work, for the scan's rule runs and for a
// rule's resources.

#include <cstddef>
#include <functional>

namespace tarnveldo::core {

// Calls work(0) … work(count - 1), each index once, in order of start, up to `width` calls at
// once: the calling thread and up to width - 1 threads of its own (one call, or `width` 1,
// runs them one after another on the calling thread). Every index is worked unless a call
// throws: then no new call starts, and the first exception is thrown again once the running
// calls end.
void run_side_by_side(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& work);

}  // namespace tarnveldo::core
