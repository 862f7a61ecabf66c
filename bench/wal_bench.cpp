// Appends per second of small write-ahead-log records in each sync mode.
//
// The log lives in a fresh directory under $ZORVANEDB_BENCH_DIR (default: the
// system temporary directory), removed afterwards. Each iteration appends one
// Insert of an 8-element f32 vector with a short payload (a 75-byte record),
// the size of a small single write. The log is reset every 65,536 appends,
// outside the timed region, so it never grows large. Times are wall-clock:
// the cost of "full" is waiting for the disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/wal/wal_writer.hpp"

namespace {

using namespace zorvanedb;

constexpr uint64_t kResetEvery = 65536;

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("ZORVANEDB_BENCH_DIR");
    const std::filesystem::path root =
        (base != nullptr && *base != '\0') ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::string tmpl = (root / "zorvanedb-wal-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a directory in " + root.string());
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

WalEntry<float> small_insert() { return wal::Insert<float>{1, std::vector<float>(8, 0.5f), "{\"n\":1}"}; }

void BM_WalAppend(benchmark::State& state, SyncMode mode) {
  ScratchDir dir;
  WalWriter w = WalWriter::open(dir.file("db"), mode);
  const WalEntry<float> entry = small_insert();
  uint64_t appended = 0;
  for (auto _ : state) {
    w.append(entry);
    if (++appended % kResetEvery == 0) {
      state.PauseTiming();
      w.reset();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(appended));
  state.counters["record_bytes"] = static_cast<double>(entry.encoded_size() + kWalFrameOverheadBytes);
}

// One transaction of a single small entry: TxBegin, the entry, TxCommit.
void BM_WalAppendTransaction(benchmark::State& state, SyncMode mode) {
  ScratchDir dir;
  WalWriter w = WalWriter::open(dir.file("db"), mode);
  const std::vector<WalEntry<float>> entries = {small_insert()};
  uint64_t appended = 0;
  for (auto _ : state) {
    w.append_transaction<float>(appended, entries);
    if (++appended % kResetEvery == 0) {
      state.PauseTiming();
      w.reset();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(appended));
}

BENCHMARK_CAPTURE(BM_WalAppend, full, SyncMode::Full)->UseRealTime();
BENCHMARK_CAPTURE(BM_WalAppend, normal, SyncMode::Normal)->UseRealTime();
BENCHMARK_CAPTURE(BM_WalAppend, off, SyncMode::Off)->UseRealTime();
BENCHMARK_CAPTURE(BM_WalAppendTransaction, full, SyncMode::Full)->UseRealTime();
BENCHMARK_CAPTURE(BM_WalAppendTransaction, normal, SyncMode::Normal)->UseRealTime();
BENCHMARK_CAPTURE(BM_WalAppendTransaction, off, SyncMode::Off)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
