#include "protocol/host_id.h"

namespace lw::protocol {

std::string reduce_host_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
  }
  return out;
}

bool is_host_id(std::string_view id) {
  if (id.size() < 6 || id.size() > 12) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace lw::protocol
