// Helpers of the lowering and driver tests: hand-built plans, entry runners
// and views of a stage list.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/plan/cascades.hpp"
#include "query/plan/plan_test_util.hpp"
#include "query/run/composable_pipeline.hpp"
#include "run_test_util.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb::zql::test {

using K = PhysicalOperatorKind;

// A plan whose operators are (stage index, kind) in the given order; the
// entry's operator has no stage index.
inline CascadesPlan plan_of(std::vector<std::pair<std::optional<uint64_t>, K>> ops) {
  CascadesPlan plan;
  for (auto& [index, kind] : ops) {
    PhysicalOperator op;
    op.stage_index = index;
    op.op = kind;
    plan.pipeline_stages.push_back(std::move(op));
  }
  return plan;
}

// A row binding node `id` under `name`.
inline QueryRow node_row(std::vector<std::pair<std::string, NodeId>> cells) {
  QueryRow row;
  for (auto& [name, id] : cells) row.insert(name, ResultValue::node(NodeView{id, nullptr, 0}));
  return row;
}

// An entry runner that returns `rows` and records every copy it was given.
struct RecordingRunner {
  std::vector<QueryRow> rows;
  std::vector<QueryStatement> calls;
  EntryRunner runner() {
    return [this](const QueryStatement& copy) {
      calls.push_back(copy);
      std::vector<QueryRow> out;
      for (const QueryRow& r : rows) out.push_back(r);
      return out;
    };
  }
};

// A runner the test must not reach.
inline EntryRunner no_entry_run() {
  return [](const QueryStatement&) -> std::vector<QueryRow> {
    ADD_FAILURE() << "entry-only run not expected";
    return {};
  };
}

inline std::vector<std::string> stage_names(const StageList& stages) {
  std::vector<std::string> out;
  for (const auto& s : stages) out.emplace_back(s->name());
  return out;
}

inline std::vector<std::optional<uint64_t>> stage_steps(const StageList& stages) {
  std::vector<std::optional<uint64_t>> out;
  for (const auto& s : stages) out.push_back(s->step_index());
  return out;
}

template <class Stage>
const Stage& stage_as(const StageList& stages, size_t i) {
  const auto* s = dynamic_cast<const Stage*>(stages.at(i).get());
  if (s == nullptr) throw std::runtime_error("stage " + std::to_string(i) + " has another type");
  return *s;
}

}  // namespace zorvanedb::zql::test
