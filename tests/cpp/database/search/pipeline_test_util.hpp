// Shared by the search tests: databases of any element type in a fresh
// temporary directory, a hook scripted per point, list helpers and a
// watchdog for tests that could deadlock.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "database_test_util.hpp"
#include "hook/search_hook.hpp"

namespace zorvanedb::test {

template <class Hit>
std::vector<NodeId> ids_of(const std::vector<Hit>& hits) {
  std::vector<NodeId> out;
  for (const Hit& h : hits) out.push_back(h.id);
  return out;
}

// (id, score bits) of every hit, for bit-exact comparisons.
inline std::vector<std::pair<NodeId, uint32_t>> bits_of(const std::vector<SearchHit>& hits) {
  std::vector<std::pair<NodeId, uint32_t>> out;
  for (const SearchHit& h : hits) out.emplace_back(h.id, std::bit_cast<uint32_t>(h.score));
  return out;
}

template <class Record>
std::vector<std::string> names_of(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) {
    if constexpr (requires { r.stage; }) {
      out.push_back(r.stage);
    } else {
      out.push_back(r.name);
    }
  }
  return out;
}

using Records = std::vector<std::pair<std::string, uint64_t>>;
inline Records records_of(const std::vector<HookRecord>& records) {
  Records out;
  for (const HookRecord& r : records) out.emplace_back(r.name, r.value);
  return out;
}

// The value of the first record named `name` (fails the test when absent).
inline uint64_t value_of(const std::vector<HookRecord>& records, const std::string& name) {
  for (const HookRecord& r : records) {
    if (r.name == name) return r.value;
  }
  ADD_FAILURE() << "no record " << name;
  return 0;
}

// A hook whose points run the given functions (none: do nothing, return no
// list) and that notes the points it was called at.
class ScriptedHook : public SearchHook {
 public:
  std::function<void(std::vector<float>&, SearchConfig&, HookContext&)> pre_search;
  std::function<std::optional<std::vector<SearchHit>>(std::span<const float>, const SearchConfig&, HookContext&)>
      custom_recall;
  std::function<void(std::vector<SearchHit>&, HookContext&)> post_recall;
  std::function<void(std::vector<SearchHit>&, HookContext&)> pre_graph_expand;
  std::function<std::optional<std::vector<SearchHit>>(std::span<const SearchHit>, HookContext&)> rerank;
  std::function<void(std::vector<SearchHit>&, HookContext&)> post_search;
  std::vector<std::string> calls;

  void on_pre_search(std::vector<float>& q, SearchConfig& o, HookContext& c) override {
    note("pre_search");
    if (pre_search) pre_search(q, o, c);
  }
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> q, const SearchConfig& o,
                                                         HookContext& c) override {
    note("custom_recall");
    return custom_recall ? custom_recall(q, o, c) : std::nullopt;
  }
  void on_post_recall(std::vector<SearchHit>& h, HookContext& c) override {
    note("post_recall");
    if (post_recall) post_recall(h, c);
  }
  void on_pre_graph_expand(std::vector<SearchHit>& h, HookContext& c) override {
    note("pre_graph_expand");
    if (pre_graph_expand) pre_graph_expand(h, c);
  }
  std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit> h, HookContext& c) override {
    note("rerank");
    return rerank ? rerank(h, c) : std::nullopt;
  }
  void on_post_search(std::vector<SearchHit>& h, HookContext& c) override {
    note("post_search");
    if (post_search) post_search(h, c);
  }

 private:
  void note(const char* point) {
    std::lock_guard lock(mutex_);
    calls.push_back(point);
  }
  std::mutex mutex_;
};

// Ends the process when the test body does not finish within `seconds` (a
// deadlock would otherwise hang the run). Sanitizer builds run the same bodies
// many times slower, so their allowance is scaled rather than the deadlock
// check dropped.
class Watchdog {
 public:
  explicit Watchdog(int seconds)
      : thread_([this, seconds = seconds * kSlowdown] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: test still running after %d s, aborting\n", seconds);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr int kSlowdown = 10;
#else
  static constexpr int kSlowdown = 1;
#endif
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class PipelineTest : public TempDirTest {
 protected:
  template <typename T>
  std::unique_ptr<Database<T>> open_db(uint64_t dim, const std::string& name = "db",
                                       AccessMode mode = AccessMode::ReadWrite, uint64_t memory_limit_bytes = 0) {
    OpenOptions o;
    o.dim = dim;
    o.access_mode = mode;
    o.memory_limit_bytes = memory_limit_bytes;
    o.sync_mode = SyncMode::Off;
    return Database<T>::open(path(name), o);
  }
};

}  // namespace zorvanedb::test
