// enumerate_rewrite_rules: one pass over a statement's pipeline steps that
// records, for every place where a rewrite could apply, the rule, the step,
// whether it applies and why. Two applied rules change what runs: an
// identity WITH (one item, a plain variable under its own name) is
// skipped, and a WHERE directly followed by a WHERE is merged with it. The
// other records explain why EXPAND, WHERE and RANK keep their written order.
// Linear in the steps (the search for the next step skips WITH steps only,
// and every step is skipped at most once per WITH run before it).
// Threading: pure.
#pragma once

#include "query/parse/pipeline_step.hpp"
#include "query/plan/plan_records.hpp"

#include <vector>

namespace zorvanedb::zql {

std::vector<RewriteRuleRecord> enumerate_rewrite_rules(const std::vector<PipelineStep>& steps);

}  // namespace zorvanedb::zql
