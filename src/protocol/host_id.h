// What a host id is, and how one is compared: as the server looks it up, by
// its letters and digits alone ("123 456 789" and "123-456-789" name host
// 123456789).
#pragma once

#include <string>
#include <string_view>

namespace lw::protocol {

// The id's ASCII letters and digits, in order; everything else dropped.
std::string reduce_host_id(std::string_view id);

// An id as servers give them: 6 to 12 ASCII digits.
bool is_host_id(std::string_view id);

}  // namespace lw::protocol
