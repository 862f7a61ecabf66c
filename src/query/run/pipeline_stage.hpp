// PipelineStage: the interface of every stage of a query pipeline.
//
// A stage owns its configuration (its record: query vector, k, filter, id
// list, ...) and is immutable once built. execute() takes the current rows
// (moved in: rows it does not return are released with the call) and the
// run's context, and returns the next rows or throws a DatabaseError; the
// rows it was given are gone either way. Source stages ignore their input.
// name() is the stage's fixed snake_case name, static text.
//
// step_index: the position of the statement step the lowering built the
// stage from (none for source stages); run_stage_chain copies it into the
// stage's StageActual, by which EXPLAIN ANALYZE matches operators to steps.
//
// Threading: a stage list is read by one chain at a time; execute() is const
// and keeps no state between calls.
#pragma once

#include "query/eval/candidate_row.hpp"
#include "query/run/pipeline_context.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

class PipelineStage {
 public:
  virtual ~PipelineStage() = default;
  virtual std::string_view name() const = 0;
  virtual NodeSet execute(NodeSet rows, PipelineContext& context) const = 0;

  std::optional<uint64_t> step_index() const { return step_index_; }
  void set_step_index(std::optional<uint64_t> index) { step_index_ = index; }

 protected:
  PipelineStage() = default;
  PipelineStage(const PipelineStage&) = default;
  PipelineStage& operator=(const PipelineStage&) = default;

 private:
  std::optional<uint64_t> step_index_;
};

using StageList = std::vector<std::unique_ptr<PipelineStage>>;

// Keeps the rows for which keep(row) holds, in their order, moving the kept
// rows forward in place; keep is called once per row, in row order.
template <class Keep>
void retain_rows(NodeSet& rows, Keep&& keep) {
  size_t w = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!keep(rows[i])) continue;
    if (w != i) rows[w] = std::move(rows[i]);
    ++w;
  }
  rows.resize(w);
}

}  // namespace zorvanedb::zql
