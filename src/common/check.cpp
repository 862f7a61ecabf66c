#include "common/check.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zorvanedb {

void check_failed(std::string_view message) {
  // One write of the whole line, so concurrent failures do not interleave.
  std::string line(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace zorvanedb
