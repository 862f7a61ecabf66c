// Environment switches of the vector indexes.
//
// Every switch is on only when its variable holds exactly "1" (env_switch_on);
// unset, empty or any other value ("true", "01", "1 ") means off.
//
// | variable                     | read                              | effect when on |
// |------------------------------|-----------------------------------|----------------|
// | ZORVANE_NO_AVX512            | once per process, on first use    | the AVX-512 cosine and code-distance kernels and the eight-entry row test of the layer-0 walks (search and build) are skipped |
// | ZORVANE_DISABLE_384_KERNEL   | once per process, on first use    | the dimension-384 paths (layer-0 search with per-thread scratch, six-word Hamming distance, 384 cosine re-scoring) are not used |
// | ZORVANE_BUILD_PROFILE        | at the start of every QuIVer build | build profiler and its log events |
// | ZORVANE_EAGER_PRUNE          | at the start of every QuIVer build | eager reverse-edge re-selection |
// | ZORVANE_BQ_VAMANA_VALIDATE   | after every build from vectors    | layer-0 validation |
//
// Threading: the two once-per-process values are initialised exactly once
// (threads arriving during the initialisation wait); later reads take no lock.
// Changing those two variables in a running process has no effect.
#pragma once

namespace zorvanedb {

inline constexpr const char* kNoAvx512Env = "ZORVANE_NO_AVX512";
inline constexpr const char* kDisable384KernelEnv = "ZORVANE_DISABLE_384_KERNEL";
inline constexpr const char* kBuildProfileEnv = "ZORVANE_BUILD_PROFILE";
inline constexpr const char* kEagerPruneEnv = "ZORVANE_EAGER_PRUNE";
inline constexpr const char* kLayer0ValidateEnv = "ZORVANE_BQ_VAMANA_VALIDATE";

// "ZORVANE_NO_AVX512", read on the first call of the process.
bool no_avx512_switch();
// "ZORVANE_DISABLE_384_KERNEL", read on the first call of the process.
bool disable_384_kernel_switch();

}  // namespace zorvanedb
