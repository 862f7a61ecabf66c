#include "common/platform.hpp"

#include <cpuid.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace zorvanedb {
namespace {

// XCR0 via XGETBV; only valid when CPUID reports OSXSAVE.
uint64_t read_xcr0() {
  uint32_t eax = 0;
  uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

CpuFeatures detect_cpu_features() {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  f.pclmulqdq = (ecx >> 1) & 1;
  f.sse41 = (ecx >> 19) & 1;
  f.popcnt = (ecx >> 23) & 1;
  const bool osxsave = (ecx >> 27) & 1;
  const bool avx = (ecx >> 28) & 1;
  const bool fma = (ecx >> 12) & 1;
  const bool f16c = (ecx >> 29) & 1;

  const uint64_t xcr0 = osxsave ? read_xcr0() : 0;
  const bool ymm_state = (xcr0 & 0x6) == 0x6;            // SSE and AVX state
  const bool zmm_state = ymm_state && (xcr0 & 0xe0) == 0xe0;  // opmask, ZMM_Hi256, Hi16_ZMM
  const bool avx_usable = avx && ymm_state;
  f.fma = avx_usable && fma;
  f.f16c = avx_usable && f16c;

  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.avx2 = avx_usable && ((ebx >> 5) & 1);
    f.avx512f = zmm_state && ((ebx >> 16) & 1);
    f.avx512vpopcntdq = f.avx512f && ((ecx >> 14) & 1);
    f.avx512vl = f.avx512f && ((ebx >> 31) & 1);
  }
  return f;
}

// The processors of the calling thread's affinity mask; 0 when the mask
// cannot be read.
size_t affinity_processor_count() {
  // The mask's size is unknown up front: a set too small for the kernel's
  // mask fails with EINVAL, so the set grows until it fits.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const bool too_small = rc != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (!too_small) return count > 0 ? static_cast<size_t>(count) : 0;
  }
  return 0;
}

}  // namespace

size_t processor_count() {
  // Read once: the answer takes a system call, and every parallel query
  // stage asks.
  static const size_t count = [] {
    if (const size_t n = affinity_processor_count(); n != 0) return n;
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? size_t{1} : size_t{n};
  }();
  return count;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect_cpu_features();
  return features;
}

void set_current_thread_name(std::string_view name) {
  char buf[16] = {};
  std::memcpy(buf, name.data(), name.size() < 15 ? name.size() : 15);
  (void)pthread_setname_np(pthread_self(), buf);
}

namespace {

// Resident bytes from /proc/self/statm; nothing when it cannot be read.
std::optional<uint64_t> read_resident_bytes() {
  int fd;
  do {
    fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // Fields: size resident shared text lib data dt (all in pages).
  char* end = nullptr;
  std::strtoull(buf, &end, 10);
  if (end == buf) return std::nullopt;
  const char* resident_text = end;
  const unsigned long long pages = std::strtoull(resident_text, &end, 10);
  if (end == resident_text) return std::nullopt;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace

uint64_t process_resident_bytes() { return read_resident_bytes().value_or(0); }

std::optional<ProcessMemorySample> sample_process_memory() {
  const std::optional<uint64_t> resident = read_resident_bytes();
  if (!resident) return std::nullopt;
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  ProcessMemorySample sample;
  sample.resident_bytes = *resident;
  sample.minor_faults = static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
  sample.major_faults = 0;
  return sample;
}

bool env_switch_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace zorvanedb
