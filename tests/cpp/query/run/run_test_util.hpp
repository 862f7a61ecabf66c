// Helpers of the pipeline runtime tests: stages that hand back fixed rows or
// read payloads, row builders, error capture and a row digest.
#pragma once

#include "query/eval/candidate_row.hpp"
#include "query/run/pipeline_context.hpp"
#include "query/run/pipeline_stage.hpp"
#include "query/run/stage_chain.hpp"
#include "test_util.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb::zql::test {

inline const std::string kQueryError = "查询执行错误 (Query execution error): ";
inline const std::string kInvalidInput = "无效输入 (Invalid input): ";

// A stage that returns `make()`'s rows (a fresh copy per run) and may run an
// extra action first.
class FixedStage final : public PipelineStage {
 public:
  explicit FixedStage(std::function<NodeSet()> make, std::function<void(PipelineContext&)> before = {},
                      std::string_view name = "fixed")
      : make_(std::move(make)), before_(std::move(before)), name_(name) {}
  std::string_view name() const override { return name_; }
  NodeSet execute(NodeSet, PipelineContext& context) const override {
    if (before_) before_(context);
    return make_();
  }

 private:
  std::function<NodeSet()> make_;
  std::function<void(PipelineContext&)> before_;
  std::string_view name_;
};

inline std::unique_ptr<PipelineStage> fixed(NodeSet rows, std::function<void(PipelineContext&)> before = {}) {
  return std::make_unique<FixedStage>([rows] { return rows; }, std::move(before));
}

inline CandidateRow row_of(NodeId id) {
  CandidateRow r;
  r.node_id = id;
  return r;
}
inline CandidateRow sim_row(NodeId id, float s) { return candidate_row_from_similarity(id, s); }

inline std::vector<NodeId> ids_of(const NodeSet& rows) {
  std::vector<NodeId> out;
  for (const CandidateRow& r : rows) out.push_back(r.node_id);
  return out;
}

template <class... Stages>
StageList stage_list(Stages&&... stages) {
  StageList out;
  (out.push_back(std::forward<Stages>(stages)), ...);
  return out;
}

// The error `action` throws (Other "<none>" when it returns).
using zorvanedb::test::error_of;
using zorvanedb::test::message_of;

// One stage run on its own (the chain would normalise; stages are also
// tested bare).
inline NodeSet run_one(const PipelineStage& stage, PipelineContext& context, NodeSet rows = {}) {
  PayloadMeterScope scope(&context.payload_meter);
  return stage.execute(std::move(rows), context);
}

// Runs this test binary again with `env` set (NAME=value ...), only the
// test `filter`, and returns what that run printed after "DIGEST " (empty
// when nothing). The exit status must be 0.
inline std::string digest_of_child(const std::string& env, const std::string& filter) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  EXPECT_FALSE(ec);
  const std::string cmd = env + " '" + self + "' --gtest_filter=" + filter + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  std::string child;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string s(line);
    if (s.rfind("DIGEST ", 0) == 0) child = s.substr(7, s.size() - 8);
  }
  EXPECT_EQ(::pclose(pipe), 0);
  return child;
}

// Every column of every row, as text: what a determinism check compares.
inline std::string dump_rows(const NodeSet& rows) {
  std::string out;
  auto score = [&](const char* name, const std::optional<Score>& s) {
    if (s) out += fmt::format("{}={:a}/{};", name, s->value, static_cast<int>(s->grade));
  };
  auto number = [&](const char* name, const std::optional<uint64_t>& v) {
    if (v) out += fmt::format("{}={};", name, *v);
  };
  for (const CandidateRow& r : rows) {
    out += fmt::format("{}:", r.node_id);
    out += "o[";
    for (NodeId id : r.origin_ids.ids()) out += fmt::format("{},", id);
    out += "]";
    if (r.extras().path) {
      out += "p[";
      for (NodeId id : r.extras().path->ids()) out += fmt::format("{},", id);
      out += "]";
    }
    if (r.extras().pair) out += fmt::format("pair={}-{};", r.extras().pair->left, r.extras().pair->right);
    number("depth", r.depth);
    number("topic", r.extras().topic);
    number("community", r.community);
    number("path_count", r.path_count);
    number("path_rank", r.extras().path_rank);
    score("sim", r.similarity);
    score("prop", r.extras().property_score);
    score("graph", r.graph_score);
    score("text", r.text_score);
    score("div", r.extras().diversity_score);
    score("res", r.extras().residual_score);
    score("tscore", r.extras().topic_score);
    score("strength", r.extras().path_strength);
    if (const auto& mp = r.extras().matched_property) out += fmt::format("mp={}={};", mp->field, mp->value.dump());
    for (const MetricEntry& e : r.graph_metrics.entries()) {
      out += fmt::format("m{}={:a}/{};", static_cast<int>(e.kind), e.score.value, static_cast<int>(e.score.grade));
    }
    out += '\n';
  }
  return out;
}

}  // namespace zorvanedb::zql::test
