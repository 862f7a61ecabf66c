// The composable pipeline between a statement's entry and its WHERE: step
// groups opened by WITH or by a bare AS rename.
//
// Contract: parse_pipeline_clauses reads the step groups at the cursor and
// returns their steps in written order, consuming nothing when the current
// token is neither WITH nor AS. Step groups are not part of the language
// yet: the list is always empty, and a WITH or AS after the entry is left
// for the statement parser (which then expects RETURN).
// Threading: one Parser per thread.
#pragma once

#include "query/parse/cursor.hpp"
#include "query/parse/pipeline_step.hpp"

#include <vector>

namespace zorvanedb::zql {

std::vector<PipelineStep> parse_pipeline_clauses(Parser& parser);

}  // namespace zorvanedb::zql
