// Writing to a file descriptor without losing bytes to short writes or
// interrupted calls.
#pragma once

#include <string_view>

namespace qf {

// Writes every byte of `bytes` to `fd`. Returns 0, or the errno of the write
// that failed, so each caller words the failure in its own language.
int writeAll(int fd, std::string_view bytes);

}  // namespace qf
