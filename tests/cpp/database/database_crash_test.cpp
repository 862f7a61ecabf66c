// End-to-end crash test of the flush: a child process writes through the
// log and flushes, and is killed at every file operation of a flush in turn
// (and at random moments); every reopen must hold exactly the acknowledged
// writes (at most the one write in flight on top), edge order included.
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "storage/files/fs.hpp"
#include "test_util.hpp"
#include "fork_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using Db = Database<float>;
// The child and the reopening parent both pass this as `dim`, and random_vector builds vectors of
// exactly this length.
constexpr uint64_t kDim = 4;

// ---- the model of what acknowledged writes leave behind ------------------------

struct ModelEdge {
  NodeId target;
  std::string label;
  float weight;
};

// Edges are keyed by source node, each list in the order its edges were first added. No list stays
// empty: erase_edges drops the key with its last edge, which next_op and the comparison rely on.
// `next_id` stays above every id used so far, and deletes do not lower it.
struct Model {
  std::map<NodeId, std::pair<std::vector<float>, Json>> nodes;
  std::map<NodeId, std::vector<ModelEdge>> edges;
  NodeId next_id = 1;
};

// Each kind is also a bit position in the `allowed` masks, so kKinds must stay last: with nine
// kinds, kAllOps is (1 << 9) - 1 = 511.
enum OpKind : int {
  kInsert, kInsertWithId, kUpsertEdge, kUnlinkLabel, kUnlink, kDelete, kUpdatePayload, kUpdateVector, kBatchInsert,
  kKinds
};
constexpr uint32_t bit(OpKind k) { return 1u << k; }
constexpr uint32_t kAllOps = (1u << kKinds) - 1;
// Writes that never touch a vector slot already in the vector file, so the
// next flush appends to it.
constexpr uint32_t kAppendOps = bit(kInsert) | bit(kInsertWithId) | bit(kUpsertEdge) | bit(kUnlinkLabel) |
                                bit(kUnlink) | bit(kUpdatePayload) | bit(kBatchInsert);

// `a` is the node written or the source of an edge, `b` the edge's target. Fields a kind does not
// use keep their defaults; `vectors` holds three entries for a batch insert and one for the other
// kinds that carry a vector.
struct Op {
  OpKind kind = kInsert;
  NodeId a = 0;
  NodeId b = 0;
  std::string label;
  float weight = 1.0f;
  std::vector<std::vector<float>> vectors;
  Json payload;
};

std::vector<float> random_vector(std::mt19937_64& rng) {
  std::vector<float> v(kDim);
  // Gives multiples of 1/8 from -4.0 to 3.875, for example a draw of 40 becomes (40 - 32) / 8 =
  // 1.0. Floats hold these exactly, so contents can be compared with == after a round trip.
  for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 64) - 32) / 8.0f;
  return v;
}

// Needs at least one node, since the modulo would otherwise divide by zero; next_op rules out the
// kinds that call it while the model is empty.
NodeId pick_node(const Model& m, std::mt19937_64& rng) {
  auto it = m.nodes.begin();
  std::advance(it, static_cast<long>(rng() % m.nodes.size()));
  return it->first;
}

// Depends only on the model, the generator's state, the mask and the index. The child and
// states_of both replay a plan from the same seed, so any change to the number or order of draws
// here affects both alike and they stay in step.
Op next_op(const Model& m, std::mt19937_64& rng, uint32_t allowed, uint64_t index) {
  Op op;
  for (;;) {
    op.kind = static_cast<OpKind>(rng() % kKinds);
    if ((allowed & bit(op.kind)) == 0) continue;
    // An empty model lets only inserts through. A mask without an insert kind therefore needs
    // nodes left over from earlier phases, or this loop would not end.
    if (m.nodes.empty() && op.kind != kInsert && op.kind != kInsertWithId && op.kind != kBatchInsert) continue;
    if ((op.kind == kUnlinkLabel || op.kind == kUnlink) && m.edges.empty()) continue;
    break;
  }
  // The index makes each payload distinct, so a lost or repeated payload write shows up in the
  // comparison; the tag varies the length from 0 to 4 characters.
  op.payload = {{"i", index}, {"tag", std::string(rng() % 5, 'x')}};
  switch (op.kind) {
    case kInsert:
      op.vectors = {random_vector(rng)};
      break;
    case kInsertWithId:
      // Skips up to two ids to leave gaps: with next_id 5 the id is 5, 6 or 7, and choosing 7
      // moves next_id to 8. The id is never one already in use.
      op.a = m.next_id + rng() % 3;
      op.vectors = {random_vector(rng)};
      break;
    case kUpsertEdge:
      op.a = pick_node(m, rng);
      // May pick the same node as `a`, so self-loops occur too. With only three labels, later
      // upserts can also hit an existing edge and change its weight.
      op.b = pick_node(m, rng);
      op.label = std::string(1, static_cast<char>('a' + rng() % 3));
      op.weight = static_cast<float>(1 + rng() % 4) / 2.0f;
      break;
    case kUnlinkLabel:
    case kUnlink: {
      auto it = m.edges.begin();
      std::advance(it, static_cast<long>(rng() % m.edges.size()));
      // The list has at least one edge because the model keeps no empty ones, so the modulo is
      // valid and the unlink names an edge that exists.
      const ModelEdge& e = it->second[rng() % it->second.size()];
      op.a = it->first;
      op.b = e.target;
      op.label = e.label;
      break;
    }
    case kDelete:
    case kUpdatePayload:
      op.a = pick_node(m, rng);
      break;
    case kUpdateVector:
      op.a = pick_node(m, rng);
      op.vectors = {random_vector(rng)};
      break;
    case kBatchInsert:
      // Elements of a braced list are evaluated left to right, so the three vectors take their
      // draws in a fixed order.
      op.vectors = {random_vector(rng), random_vector(rng), random_vector(rng)};
      break;
    case kKinds:
      break;
  }
  return op;
}

void erase_edges(Model& m, NodeId src, const std::function<bool(const ModelEdge&)>& drop) {
  auto it = m.edges.find(src);
  if (it == m.edges.end()) return;
  // Keeps the remaining edges in their relative order, which the comparison checks.
  std::erase_if(it->second, drop);
  if (it->second.empty()) m.edges.erase(it);
}

void apply_model(Model& m, const Op& op) {
  auto insert = [&](NodeId id, const std::vector<float>& v) {
    m.nodes[id] = {v, op.payload};
    // An explicit id beyond the counter pulls it forward; the counter never moves back.
    if (id >= m.next_id) m.next_id = id + 1;
  };
  switch (op.kind) {
    case kInsert:
      insert(m.next_id, op.vectors[0]);
      break;
    case kInsertWithId:
      insert(op.a, op.vectors[0]);
      break;
    case kBatchInsert:
      for (const auto& v : op.vectors) insert(m.next_id, v);
      break;
    case kUpsertEdge: {
      std::vector<ModelEdge>& list = m.edges[op.a];
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const ModelEdge& e) { return e.target == op.b && e.label == op.label; });
      // An upsert of an existing target and label changes the weight in place, so the edge keeps
      // its position; a new one goes to the end.
      if (it != list.end()) {
        it->weight = op.weight;
      } else {
        list.push_back({op.b, op.label, op.weight});
      }
      break;
    }
    case kUnlinkLabel:
      erase_edges(m, op.a, [&](const ModelEdge& e) { return e.target == op.b && e.label == op.label; });
      break;
    case kUnlink:
      erase_edges(m, op.a, [&](const ModelEdge& e) { return e.target == op.b; });
      break;
    case kDelete: {
      m.nodes.erase(op.a);
      m.edges.erase(op.a);
      std::vector<NodeId> sources;
      // The sources are copied first because erase_edges may remove an entry from `m.edges`, which
      // would invalidate an iterator of a loop running over the map itself. Edges pointing at the
      // deleted node go as well as its own.
      for (const auto& [src, list] : m.edges) sources.push_back(src);
      for (NodeId src : sources) erase_edges(m, src, [&](const ModelEdge& e) { return e.target == op.a; });
      break;
    }
    case kUpdatePayload:
      m.nodes[op.a].second = op.payload;
      break;
    case kUpdateVector:
      m.nodes[op.a].first = op.vectors[0];
      break;
    case kKinds:
      break;
  }
}

// Runs the write on the database; false when it did not do what the model
// did (the child then stops with an error code).
bool apply_db(Db& db, const Model& before, const Op& op) {
  TxBuilder<float> b;
  switch (op.kind) {
    case kInsert:
      // `before` is the model without this write, so its next_id is the id the database must hand
      // out.
      return db.insert(op.vectors[0], PayloadArg{op.payload, false}) == before.next_id;
    case kInsertWithId:
      db.insert_with_id(op.a, op.vectors[0], PayloadArg{op.payload, false});
      return true;
    case kUpsertEdge:
      db.upsert_edge(op.a, op.b, op.label, op.weight, nullptr);
      return true;
    case kBatchInsert: {
      for (const auto& v : op.vectors) b.push_insert(v, op.payload);
      const std::vector<NodeId> ids = db.commit_tx(std::move(b));
      // A batch must get consecutive ids in the order of its vectors: with next_id 5 that is 5, 6,
      // 7.
      return ids == std::vector<NodeId>{before.next_id, before.next_id + 1, before.next_id + 2};
    }
    case kUnlinkLabel:
      b.push(tx::UnlinkLabel{op.a, op.b, op.label});
      break;
    case kUnlink:
      b.push(tx::Unlink{op.a, op.b});
      break;
    case kDelete:
      b.push(tx::Delete{op.a});
      break;
    case kUpdatePayload:
      b.push(tx::UpdatePayload{op.a, op.payload});
      break;
    case kUpdateVector:
      b.push(tx::UpdateVector<float>{op.a, op.vectors[0]});
      break;
    case kKinds:
      return false;
  }
  db.commit_tx(std::move(b));
  return true;
}

// ---- comparable contents ---------------------------------------------------------

using EdgeList = std::vector<std::tuple<NodeId, std::string, float>>;
// Common form for the model and the database. Payloads are held as dumped text, and edges as a
// vector rather than a set, so that equality also covers edge order.
struct Contents {
  std::map<NodeId, std::pair<std::vector<float>, std::string>> nodes;
  std::map<NodeId, EdgeList> edges;
  NodeId next_id = 0;
  bool operator==(const Contents&) const = default;
};

Contents contents_of(const Model& m) {
  Contents c;
  for (const auto& [id, node] : m.nodes) c.nodes[id] = {node.first, json_dump(node.second)};
  for (const auto& [src, list] : m.edges) {
    for (const ModelEdge& e : list) c.edges[src].emplace_back(e.target, e.label, e.weight);
  }
  c.next_id = m.next_id;
  return c;
}

// Holds the store's read lock while it copies everything out, so the result stays usable after the
// handle is closed.
Contents contents_of(const Db& db) {
  Contents c;
  ReadGuard lock = read_lock_recover(db.store()->lock);
  const MemTable<float>& t = *db.store()->table;
  for (NodeId id : t.sorted_node_ids()) {
    auto v = *t.vector_of(id);
    c.nodes[id] = {std::vector<float>(v.begin(), v.end()), json_dump(*t.payloads().get(id))};
    if (const auto* list = t.out_edges(id)) {
      for (const EdgeRecord& e : *list) {
        // UINT64_MAX serves as a mark that makes the comparison fail, as no model reaches that id.
        if (!e.metadata.is_null()) c.next_id = UINT64_MAX;  // never written by this test
        c.edges[id].emplace_back(e.target, e.label, e.weight);
      }
    }
  }
  for (auto it = c.edges.begin(); it != c.edges.end();) it = it->second.empty() ? c.edges.erase(it) : std::next(it);
  // Filled in only if still 0, so that the mark set above for unexpected metadata is not
  // overwritten.
  if (c.next_id == 0) c.next_id = t.next_id();
  return c;
}

// Leaves out vectors, payloads and edge weights, so two states that differ only in those print the
// same text in a failure message.
std::string describe(const Contents& c) {
  std::string out = "next_id " + std::to_string(c.next_id) + ", nodes";
  for (const auto& [id, n] : c.nodes) out += " " + std::to_string(id);
  out += ", edges";
  for (const auto& [src, list] : c.edges) {
    for (const auto& [dst, label, w] : list) out += " " + std::to_string(src) + ">" + std::to_string(dst) + label;
  }
  return out;
}

// ---- fault injection ---------------------------------------------------------------

// Kills the process just before the n-th file operation that changes or
// syncs anything.
class KillingFileOps : public PosixFileOps {
 public:
  // `kill_at` counts from 1; 0 never matches, because step() increments the count before
  // comparing.
  explicit KillingFileOps(uint64_t kill_at) : kill_at_(kill_at) {}

  std::error_code rename(const std::string& f, const std::string& t) override { step(); return PosixFileOps::rename(f, t); }
  std::error_code sync_directory(int fd) override { step(); return PosixFileOps::sync_directory(fd); }
  std::error_code open_for_write(const std::string& p, int& fd) override { step(); return PosixFileOps::open_for_write(p, fd); }
  std::error_code write_all(int fd, std::string_view d) override { step(); return PosixFileOps::write_all(fd, d); }
  std::error_code sync_file(int fd) override { step(); return PosixFileOps::sync_file(fd); }
  std::error_code remove(const std::string& p) override { step(); return PosixFileOps::remove(p); }
  std::error_code pwrite_all(int fd, std::string_view d, uint64_t off) override { step(); return PosixFileOps::pwrite_all(fd, d, off); }
  std::error_code truncate(int fd, uint64_t len) override { step(); return PosixFileOps::truncate(fd, len); }
  std::error_code sync_data(int fd) override { step(); return PosixFileOps::sync_data(fd); }
  std::error_code link(const std::string& f, const std::string& t) override { step(); return PosixFileOps::link(f, t); }

 private:
  // Runs ahead of the real call, so with `kill_at` 3 two operations have taken place and the third
  // has not. SIGKILL cannot be caught, so no destructor or cleanup runs. The plain counter
  // suffices because this class does not declare that it allows concurrent calls, and the flush
  // then works through its files in order.
  void step() {
    if (++count_ == kill_at_) ::kill(::getpid(), SIGKILL);
  }
  uint64_t kill_at_;
  uint64_t count_ = 0;
};

// ---- the child -------------------------------------------------------------------

struct Plan {
  uint64_t seed = 1;
  // Writes before each flush, and the writes allowed in each phase; the
  // flush after phase `kill_flush` is killed at file operation `kill_at`
  // (0: never killed).
  std::vector<std::pair<int, uint32_t>> phases;
  // Index into `phases`, from 0; the other flushes run to completion.
  size_t kill_flush = 0;
  uint64_t kill_at = 0;
  // Full syncs slow the writes down, so random kills land inside them too.
  SyncMode sync_mode = SyncMode::Normal;
};

// Differs from 0 and from the error codes 10, 11 and 12 in run_child, so an ordinary exit cannot
// pass for a completed plan.
constexpr int kChildFinished = 3;

// Leaves only through _exit or a signal, so the forked copy of the test process never returns into
// the test framework or runs its exit handlers.
[[noreturn]] void run_child(const std::string& path, const Plan& plan, int ack_fd) {
  int code = 0;
  try {
    OpenOptions o;
    o.dim = kDim;
    o.sync_mode = plan.sync_mode;
    auto db = Db::open(path, o);
    Model m;
    std::mt19937_64 rng(plan.seed);
    uint32_t index = 0;
    for (size_t phase = 0; phase < plan.phases.size(); ++phase) {
      for (int i = 0; i < plan.phases[phase].first; ++i, ++index) {
        const Op op = next_op(m, rng, plan.phases[phase].second, index);
        // The database goes first, while `m` still holds the state before the write; apply_db
        // compares returned ids with that state.
        if (!apply_db(*db, m, op)) ::_exit(10);
        apply_model(m, op);
        // Sent only once the database call has returned. A kill between the two leaves a write
        // that is stored but not acknowledged, which is why verify accepts one extra. Four bytes
        // are well below the size up to which pipe writes are atomic, so the parent sees no torn
        // index.
        if (::write(ack_fd, &index, sizeof index) != sizeof index) ::_exit(11);
      }
      // A new object for every flush restarts the count, so `kill_at` is relative to the chosen
      // flush alone.
      KillingFileOps ops(phase == plan.kill_flush ? plan.kill_at : 0);
      db->flush(ops);
    }
    code = kChildFinished;
  } catch (const std::exception&) {
    code = 12;
  }
  ::_exit(code);
}

class DatabaseCrashTest : public test::TempDirTest {
 protected:
  // Model states after 0, 1, 2, ... writes of the plan.
  static std::vector<Contents> states_of(const Plan& plan) {
    // states[n] is the contents after n writes, with the empty store at 0, so a plan of 24 writes
    // gives 25 states.
    std::vector<Contents> states;
    Model m;
    std::mt19937_64 rng(plan.seed);
    uint32_t index = 0;
    states.push_back(contents_of(m));
    for (const auto& [count, allowed] : plan.phases) {
      for (int i = 0; i < count; ++i, ++index) {
        // Must make the same calls in the same order as run_child, or the two sequences drift
        // apart.
        apply_model(m, next_op(m, rng, allowed, index));
        states.push_back(contents_of(m));
      }
    }
    return states;
  }

  // Runs the child; returns the number of acknowledged writes and whether
  // it finished on its own. `kill_after` kills it from outside.
  std::pair<size_t, bool> run(const std::string& path, const Plan& plan,
                              std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = test::fork_with_workers_joined();
    EXPECT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      // Does not return, so the child never reaches the parent's code below.
      run_child(path, plan, fds[1]);
    }
    ::close(fds[1]);
    // The child is not reaped until waitpid below, so its pid cannot have been reused even if it
    // has already finished. The acknowledgements wait in the pipe meanwhile and outlive the child.
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(child, SIGKILL);
    }
    size_t acked = 0;
    uint32_t index = 0;
    // Ends when the child's death closes the last write end; this works only because the parent
    // has closed its own copy.
    while (::read(fds[0], &index, sizeof index) == sizeof index) {
      EXPECT_EQ(index, acked);
      ++acked;
    }
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A child that ran to the end or died of SIGKILL is accepted; any other exit, such as 10 for a
    // write that disagreed with the model, fails the test.
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == kChildFinished;
    EXPECT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        << "child exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return {acked, finished};
  }

  // Reopens twice (the second time after a flush) and checks the contents
  // against the states after `acked` and `acked + 1` writes.
  void verify(const std::string& path, const std::vector<Contents>& states, size_t acked, const std::string& what) {
    OpenOptions o;
    o.dim = kDim;
    Contents seen;
    try {
      auto db = Db::open(path, o);
      seen = contents_of(*db);
      // Closing flushes the recovered state, so the second open reads what that flush wrote rather
      // than the remains of the crash.
      db->close();
      auto again = Db::open(path, o);
      EXPECT_EQ(contents_of(*again), seen) << what << ": changed across a flush and reopen";
    } catch (const DatabaseError& e) {
      ADD_FAILURE() << what << ": reopen failed: " << e.message();
      return;
    }
    ASSERT_LE(acked, states.size() - 1);
    const bool exact = seen == states[acked];
    // With 7 acknowledged, states[7] and states[8] both pass. Once all 24 of 24 are acknowledged
    // there is no states[25], and only the exact match counts.
    const bool with_in_flight = acked + 1 < states.size() && seen == states[acked + 1];
    EXPECT_TRUE(exact || with_in_flight) << what << ": " << acked << " acknowledged\n  seen:     " << describe(seen)
                                         << "\n  expected: " << describe(states[acked]);
  }

  void kill_at_every_step(const Plan& base, const std::string& name) {
    const std::vector<Contents> states = states_of(base);
    for (uint64_t step = 1;; ++step) {
      ASSERT_LT(step, 500u) << name << ": the flush never completed";
      // Each step gets its own database, so every run starts from an empty store and repeats the
      // same writes up to the kill.
      const std::string db = path(name + "-" + std::to_string(step));
      Plan plan = base;
      plan.kill_at = step;
      const auto [acked, finished] = run(db, plan);
      verify(db, states, acked, name + " killed at step " + std::to_string(step));
      // If the flush has N operations, steps 1 to N each kill it and step N + 1 lets it finish,
      // which ends the loop after one uninterrupted run has been verified too.
      if (finished) break;  // the flush has fewer operations than `step`
    }
  }
};

TEST_F(DatabaseCrashTest, KilledAtEveryStepOfTheFirstFlush) {
  Plan plan;
  plan.seed = 11;
  // A single phase, so no flushed files exist yet and all 24 writes are in the log alone when the
  // kill comes.
  plan.phases = {{24, kAllOps}};
  plan.kill_flush = 0;
  kill_at_every_step(plan, "first");
}

TEST_F(DatabaseCrashTest, KilledAtEveryStepOfAnAppendingFlush) {
  Plan plan;
  plan.seed = 12;
  plan.phases = {{20, kAllOps}, {16, kAppendOps}};
  // The first flush completes and leaves files behind; the kill falls in the second, after all 36
  // writes have been acknowledged.
  plan.kill_flush = 1;
  kill_at_every_step(plan, "append");
}

TEST_F(DatabaseCrashTest, KilledAtEveryStepOfARewritingFlush) {
  Plan plan;
  plan.seed = 13;
  // Vector updates and deletes of flushed nodes force a full rewrite of the
  // vector file.
  plan.phases = {{20, kAllOps}, {12, bit(kUpdateVector) | bit(kDelete) | bit(kUpsertEdge)}};
  plan.kill_flush = 1;
  kill_at_every_step(plan, "rewrite");
}

TEST_F(DatabaseCrashTest, KilledAtRandomMoments) {
  std::mt19937_64 rng(2024);
  for (int run_no = 0; run_no < 8; ++run_no) {
    Plan plan;
    plan.seed = 100 + static_cast<uint64_t>(run_no);
    plan.sync_mode = run_no % 2 == 0 ? SyncMode::Normal : SyncMode::Full;
    // Up to 300 writes with a flush after every five, so a kill can land in a write, in a flush or
    // between them. `kill_at` stays 0, leaving the parent's signal as the only one.
    for (int i = 0; i < 60; ++i) plan.phases.push_back({5, kAllOps});
    const std::vector<Contents> states = states_of(plan);
    const std::string db = path("random-" + std::to_string(run_no));
    // From 2 ms to just under 42 ms. The delays repeat between test runs, but the point the child
    // has reached depends on the machine; a child that finishes first is still verified.
    const auto delay = std::chrono::microseconds(2000 + rng() % 40000);
    const auto [acked, finished] = run(db, plan, delay);
    verify(db, states, acked, "random run " + std::to_string(run_no));
  }
}

}  // namespace
}  // namespace zorvanedb
