// How many more descriptors this process may open before its soft limit.
#pragma once

#include <optional>

namespace qf {

// nullopt when it cannot be told (no limit, or /proc unreadable).
std::optional<long> descriptorsLeft();

}  // namespace qf
