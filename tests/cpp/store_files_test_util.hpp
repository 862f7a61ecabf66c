// Shared by the flush, load and main-file writer tests: sample stores of each
// element type and an exact, comparable picture of a store's contents.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/half.hpp"
#include "common/json.hpp"
#include "storage/files/fs.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb::test {

// Element values from small integers, exact in every element type.
template <typename T>
T element(int v) {
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(v) * 0.5f;
  } else if constexpr (std::is_same_v<T, F16>) {
    return F16{float_to_half(static_cast<float>(v) * 0.5f)};
  } else {
    return static_cast<uint64_t>(v < 0 ? -v : v) * 0x0101010101ull;
  }
}

template <typename T>
std::vector<T> vector_for(uint64_t dim, int seed) {
  std::vector<T> v;
  for (uint64_t i = 0; i < dim; ++i) v.push_back(element<T>(seed * 3 + static_cast<int>(i) - 4));
  return v;
}

inline Json json(std::string_view text) { return json_parse(text).value; }

// Nodes 1..7 with payloads of every JSON kind, node 3 deleted (a free slot
// in the middle), edges with and without metadata, two labels between the
// same pair and self-loops.
template <typename T>
void fill_sample(MemTable<T>& s) {
  const uint64_t dim = s.dim();
  const char* payloads[] = {R"({"name":"ada","n":1})", "[1,2,3]", R"("text")", "3.5",
                            "null", R"({"nested":{"x":[1,{"y":true}]},"z":"é"})", "{}"};
  for (int i = 0; i < 7; ++i) s.insert_node(static_cast<NodeId>(i + 1), vector_for<T>(dim, i + 1), json(payloads[i]));
  s.delete_node(3);
  s.add_edge(1, 2, "knows", 0.5f, json(R"({"since":2020})"));
  s.add_edge(1, 2, "likes", 1.0f, Json());
  s.add_edge(2, 1, "", 1.0f, Json());
  s.add_edge(4, 4, "self", 2.0f, json(R"({"k":[1,"x"]})"));
  s.add_edge(1, 4, "likes", -3.25f, Json());
  s.add_edge(6, 1, "ünï", 0.0f, json(R"([null,false])"));
  s.add_edge(7, 7, "", 1.0f, Json());
}

struct EdgeView {
  NodeId target = 0;
  std::string label;
  uint32_t weight_bits = 0;
  std::string metadata;
  bool operator==(const EdgeView&) const = default;
};

// What a store holds, as it must come back from its files.
struct StoreSnapshot {
  uint64_t dim = 0;
  uint64_t next_id = 0;
  std::vector<NodeId> slots;
  std::set<uint64_t> free_slots;                  // reuse order is not kept by the files
  std::map<NodeId, std::string> payloads;         // raw texts
  std::vector<std::string> vectors;               // bytes of every slot, free ones included
  std::map<NodeId, std::vector<EdgeView>> edges;  // live nodes with a non-empty list
  std::map<NodeId, uint64_t> in_degree;           // live nodes with edges into them

  bool operator==(const StoreSnapshot&) const = default;

  std::string describe() const {
    std::ostringstream out;
    out << "dim " << dim << " next_id " << next_id << " slots [";
    for (NodeId id : slots) out << id << ' ';
    out << "] payloads {";
    for (const auto& [id, text] : payloads) out << id << ':' << text << ' ';
    out << "} edges {";
    for (const auto& [id, list] : edges) {
      out << id << ":[";
      for (const EdgeView& e : list) {
        out << e.target << '/' << e.label << '/' << e.weight_bits << '/' << e.metadata << ' ';
      }
      out << "] ";
    }
    out << "} vectors " << vectors.size();
    return out.str();
  }
};

template <typename T>
StoreSnapshot snapshot_of(const MemTable<T>& s) {
  StoreSnapshot snap;
  snap.dim = s.dim();
  snap.next_id = s.next_id();
  snap.slots.assign(s.slot_to_id().begin(), s.slot_to_id().end());
  snap.free_slots.insert(s.free_slots().begin(), s.free_slots().end());
  for (NodeId id : s.sorted_node_ids()) {
    snap.payloads[id] = std::string(s.payloads().raw_bytes(id).value_or("<missing>"));
    if (const EdgeList* list = s.out_edges(id); list != nullptr && !list->empty()) {
      for (const EdgeRecord& e : *list) {
        snap.edges[id].push_back({e.target, e.label, std::bit_cast<uint32_t>(e.weight), json_dump(e.metadata)});
      }
    }
    if (auto d = s.in_degree(id); d && *d != 0) snap.in_degree[id] = *d;
  }
  for (uint64_t slot = 0; slot < s.slot_count(); ++slot) {
    auto view = s.vec_pool().slot(slot);
    snap.vectors.push_back(view ? std::string(reinterpret_cast<const char*>(view->data()), view->size_bytes())
                                : std::string("<absent>"));
  }
  return snap;
}

// File operations that count every call changing a file and, at step
// `target` (1-based) or at the first step whose description starts with
// `fail_on`, fail it with EIO or kill the process before it runs. Step 0
// never triggers. `trace` lists the steps taken ("rename <from> -> <to>",
// "open_for_write <path>", "write_all", ...). Syncs count as steps but reach
// no disk: the tests end processes, they do not cut power, and skipping the
// waits keeps them fast. After allow_overlap() a flush may call it from
// several threads (steps are then counted in the order they arrive, so only
// a step named by `fail_on` is a fixed point); before, from one at a time.
class StepOps : public PosixFileOps {
 public:
  enum class Action { Fail, Kill };
  explicit StepOps(uint64_t target = 0, Action action = Action::Fail) : target_(target), action_(action) {}
  explicit StepOps(std::string fail_on) : target_(0), action_(Action::Fail), fail_on_(std::move(fail_on)) {}

  // Triggers `action` at the `k`-th step from now (k >= 1).
  void arm(uint64_t k, Action action) {
    target_ = count_ + k;
    action_ = action;
  }
  void disarm() { target_ = 0; }
  void allow_overlap() { overlap_ = true; }
  bool allows_concurrent_calls() const override { return overlap_; }
  uint64_t steps() const { return count_; }
  const std::vector<std::string>& trace() const { return trace_; }

  std::error_code rename(const std::string& from, const std::string& to) override {
    return run("rename " + from + " -> " + to, [&] { return PosixFileOps::rename(from, to); });
  }
  std::error_code sync_directory(int fd) override {
    (void)fd;
    return run("sync_directory", [] { return std::error_code(); });
  }
  std::error_code open_for_write(const std::string& p, int& fd) override {
    return run("open_for_write " + p, [&] { return PosixFileOps::open_for_write(p, fd); });
  }
  std::error_code write_all(int fd, std::string_view data) override {
    return run("write_all", [&] { return PosixFileOps::write_all(fd, data); });
  }
  std::error_code sync_file(int) override { return run("sync_file", [] { return std::error_code(); }); }
  std::error_code remove(const std::string& p) override {
    return run("remove " + p, [&] { return PosixFileOps::remove(p); });
  }
  std::error_code open_file(const std::string& p, int flags, int& fd) override {
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) == 0) return PosixFileOps::open_file(p, flags, fd);
    return run("open_file " + p, [&] { return PosixFileOps::open_file(p, flags, fd); });
  }
  std::error_code pwrite_all(int fd, std::string_view data, uint64_t offset) override {
    return run("pwrite_all", [&] { return PosixFileOps::pwrite_all(fd, data, offset); });
  }
  std::error_code truncate(int fd, uint64_t length) override {
    return run("truncate", [&] { return PosixFileOps::truncate(fd, length); });
  }
  std::error_code sync_data(int) override { return run("sync_data", [] { return std::error_code(); }); }
  std::error_code link(const std::string& from, const std::string& to) override {
    return run("link " + from + " -> " + to, [&] { return PosixFileOps::link(from, to); });
  }

 private:
  template <class F>
  std::error_code run(std::string what, F&& call) {
    if (std::error_code ec = step(std::move(what))) return ec;
    return call();
  }
  std::error_code step(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    const bool named = !fail_on_.empty() && !fired_ && what.rfind(fail_on_, 0) == 0;
    trace_.push_back(std::move(what));
    if (count_ != target_ && !named) return {};
    fired_ = true;
    if (action_ == Action::Kill) ::kill(::getpid(), SIGKILL);
    return {EIO, std::system_category()};
  }

  uint64_t target_;
  Action action_;
  std::string fail_on_;
  bool fired_ = false;
  bool overlap_ = false;
  uint64_t count_ = 0;
  std::vector<std::string> trace_;
  std::mutex mutex_;
};

#define EXPECT_SAME_STORE(expected, actual)                                        \
  do {                                                                             \
    const ::zorvanedb::test::StoreSnapshot expected_snap_ = (expected);            \
    const ::zorvanedb::test::StoreSnapshot actual_snap_ = (actual);                \
    EXPECT_TRUE(expected_snap_ == actual_snap_) << "expected " << expected_snap_.describe() \
                                                << "\nactual   " << actual_snap_.describe(); \
  } while (0)

}  // namespace zorvanedb::test
