#include "common/heap_release.hpp"

#include <cstdlib>  // defines __GLIBC__ under the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zorvanedb {

void release_free_heap() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace zorvanedb
