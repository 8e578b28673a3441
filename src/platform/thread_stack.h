// A thread with a stack size of our choosing, run to its end.
#pragma once

#include <cstddef>
#include <functional>

#include "core/result.h"

namespace lw::platform {

// Runs `work` on a new thread with `stack_bytes` of stack and joins it. The
// error is the system's text when the thread cannot be created.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace lw::platform
