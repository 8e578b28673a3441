#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace lw::platform {

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  // Naming is a debugging aid; a failure changes nothing else.
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace lw::platform
