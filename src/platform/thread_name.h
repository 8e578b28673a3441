// Names the calling thread, so the named threads of the host show up in
// debuggers and process listings ("ostrane-input", "ostrane-privacy", …).
#pragma once

#include <string_view>

namespace lw::platform {

// Names longer than the system allows (15 bytes on Linux) are cut.
void set_current_thread_name(std::string_view name);

}  // namespace lw::platform
