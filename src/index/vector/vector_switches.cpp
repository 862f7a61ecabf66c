/*
 * Caches two environment switches in function-local statics, so later calls return the stored
 * value without another look-up.
 */
#include "index/vector/vector_switches.hpp"

#include "common/platform.hpp"

namespace zorvanedb {

bool no_avx512_switch() {
  static const bool on = env_switch_on(kNoAvx512Env);
  return on;
}

bool disable_384_kernel_switch() {
  static const bool on = env_switch_on(kDisable384KernelEnv);
  return on;
}

}  // namespace zorvanedb
