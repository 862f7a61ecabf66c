// Small POSIX/x86-64 platform layer.
//
// Contract
// - processor_count(): the number of processors this process may run on (its
//   CPU affinity mask: under `taskset -c 0` that is 1), at least 1, read once
//   per process (first call, thread-safe); the hardware thread count when
//   the mask cannot be read. A later change of the mask is not seen.
// - cpu_features(): the instruction-set extensions usable by this process,
//   detected once (first call, thread-safe) with CPUID. A vector extension
//   counts only when the operating system also saves its register state
//   (XGETBV): AVX-class features (avx2, fma, f16c) need the YMM state,
//   AVX-512 features the opmask and ZMM state as well.
// - set_current_thread_name(name): names the calling thread for debuggers and
//   /proc; the OS keeps at most 15 bytes, so the first 15 bytes of `name` are
//   used (cut at an embedded NUL). Never fails; an OS refusal is ignored.
// - process_resident_bytes(): resident set size of this process, from
//   /proc/self/statm (pages times page size); 0 when it cannot be read.
// - sample_process_memory(): resident bytes (as process_resident_bytes), the
//   process's page faults (getrusage: minor plus major, one count like the
//   counters searches report elsewhere) and a major-fault field that stays
//   0; nothing when either source cannot be read.
// - env_switch_on(name): true only when the environment variable exists and
//   holds exactly "1".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvanedb {

struct CpuFeatures {
  bool sse41 = false;
  bool popcnt = false;
  bool pclmulqdq = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512vpopcntdq = false;
  bool avx512vl = false;
};

size_t processor_count();
const CpuFeatures& cpu_features();
void set_current_thread_name(std::string_view name);
uint64_t process_resident_bytes();

struct ProcessMemorySample {
  uint64_t resident_bytes = 0;
  uint64_t minor_faults = 0;
  uint64_t major_faults = 0;
};
std::optional<ProcessMemorySample> sample_process_memory();
bool env_switch_on(const char* name);

}  // namespace zorvanedb
