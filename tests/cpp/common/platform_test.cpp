/*
 * Checks the platform helpers against independent sources: the compiler's CPU probing, the
 * scheduler's affinity mask, the thread name the system reports, and memory the test itself maps
 * and touches. The environment switch is checked against a table of values instead. The tests
 * share no state, and those that change a thread name or an environment variable keep the change
 * to a short-lived thread or unset it at the end.
 */
#include "common/platform.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zorvanedb {
namespace {

TEST(Platform, CpuFeaturesAgreeWithCompilerRuntime) {
  // The compiler's runtime does its own CPUID/XGETBV probing.
  const CpuFeatures& f = cpu_features();
  // The builtin returns some non-zero int for a supported feature, so it is reduced to a bool
  // before comparing.
  EXPECT_EQ(f.sse41, __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ(f.popcnt, __builtin_cpu_supports("popcnt") != 0);
  EXPECT_EQ(f.pclmulqdq, __builtin_cpu_supports("pclmul") != 0);
  EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(f.fma, __builtin_cpu_supports("fma") != 0);
  EXPECT_EQ(f.f16c, __builtin_cpu_supports("f16c") != 0);
  EXPECT_EQ(f.avx512f, __builtin_cpu_supports("avx512f") != 0);
  EXPECT_EQ(f.avx512vpopcntdq, __builtin_cpu_supports("avx512vpopcntdq") != 0);
  EXPECT_EQ(f.avx512vl, __builtin_cpu_supports("avx512vl") != 0);
  // Repeated calls must return the same object, not a fresh probe.
  EXPECT_EQ(&cpu_features(), &f);
}

TEST(Platform, ProcessorCountIsTheAffinityMasksFromEveryThread) {
  // The count is read once; every thread, first caller or not, sees the
  // processors this process may run on (at least 1), which under a
  // narrowed mask (taskset) is fewer than the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const size_t expected = static_cast<size_t>(CPU_COUNT(&set));
  ASSERT_GE(expected, 1u);
  // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
  EXPECT_LE(expected, std::max<size_t>(std::thread::hardware_concurrency(), 1));
  std::vector<size_t> seen(8, 0);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized, so no lock is needed.
  // The index is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = processor_count(); });
  for (std::thread& t : threads) t.join();
  for (const size_t n : seen) EXPECT_EQ(n, expected);
  EXPECT_EQ(processor_count(), expected);
}

TEST(Platform, ThreadNameKeepsFirst15Bytes) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"io", "io"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"zorvanedb-compaction-worker", "zorvanedb-compa"},
      {"压缩线程工作者", "压缩线程工"},  // 3-byte characters: 15 bytes is 5 of them
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string seen;
    // A thread of its own keeps the test runner's name unchanged; the join makes seen readable
    // afterwards.
    std::thread t([&] {
      set_current_thread_name(c.name);
      char buf[64] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
    t.join();
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST(Platform, ResidentBytesGrowWhenMemoryIsTouched) {
  const size_t size = size_t{64} << 20;
  const uint64_t before = process_resident_bytes();
  ASSERT_GT(before, 0u);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Anonymous pages become resident only when touched, and writing gives each page its own memory.
  std::memset(p, 1, size);
  const uint64_t after = process_resident_bytes();
  ::munmap(p, size);
  // Asks for only 32 of the 64 MiB, leaving room for other memory of the process to shrink
  // meanwhile.
  EXPECT_GE(after, before + size / 2);
}

TEST(Platform, EnvSwitchOnlyForExactOne) {
  const char* name = "ZORVANEDB_TEST_PLATFORM_SWITCH";
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  const Case cases[] = {{"1", true},   {nullptr, false}, {"", false},    {"0", false},
                        {"true", false}, {" 1", false},  {"1 ", false}, {"11", false}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, c.value, 1);
    }
    // The same variable changes between cases, so an answer cached from the first case, "1", would
    // fail at the second.
    EXPECT_EQ(env_switch_on(name), c.on) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(name);
}

}  // namespace
}  // namespace zorvanedb
