// Query pipeline stages on one graph with vectors, for bench/zql_pipeline.py.
//
// Usage: zql_pipeline_bench DIR [expand|dense|subset [REPEAT]]
//   (a second argument runs only that group of (c) rows, REPEAT times)
//   DIR/edges.txt     first line "n m", then m lines "src dst" (0-based vertex
//                     indexes; node id = index + 1)
//   DIR/vectors.f32   n x 128 little-endian floats, vertex order
//   DIR/seeds_S.txt   for S in 1, 100, 4096: one seed set per line (0-based)
//   DIR/queries.f32   Q x 128 floats: the vector queries
// Payloads are {"g": index % 16, "name": "n<index>"}, with "seed": 1 added
// for every index divisible by 1000 (the statement rows); every third node
// also gets a text of a few words from a fixed vocabulary (the text rows).
//
// Statement rows s_*: whole statements parsed once, then planned
// (cascades_optimize), lowered (lower_pipeline) and run (run_stage_chain
// under raised budgets), each phase timed on its own: rows s_<name>_t<T>
// hold plan + lower + run, s_<name>_plan_t<T> and s_<name>_lower_t<T> the
// first two phases alone.
//
// Prints one JSON object: per row the times in seconds (ours: the sum of the
// run's stage actuals; a kernel: its wall time) and per set or query what
// the driver checks against the peers: reached sets as (count, checksum)
// of 0-based indexes, top-10 lists of 0-based indexes. Not a Google
// Benchmark run: every row is checked against the peers before its time is
// printed.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cognitive/dpp.hpp"
#include "cognitive/fista.hpp"
#include "cognitive/nmf.hpp"
#include "cognitive/ranking.hpp"
#include "cognitive/recall.hpp"
#include "cognitive/search_config.hpp"
#include "common/platform.hpp"
#include "common/statement_vector.hpp"
#include "database/search/exact_search.hpp"
#include "graph/analytics.hpp"
#include "graph/reachability_expand.hpp"
#include "graph/subset.hpp"
#include "graph/workspace.hpp"
#include "graph/workspace_reuse.hpp"
#include "index/vector/cosine.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/plan/cascades.hpp"
#include "query/run/composable_pipeline.hpp"
#include "query/run/dpp_diversify.hpp"
#include "query/run/exact_vector_search.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/fista_residual_recall.hpp"
#include "query/run/graph/subset_algorithm_stage.hpp"
#include "query/run/graph/subset_stages.hpp"
#include "query/run/nmf_topics.hpp"
#include "query/run/node_source_stages.hpp"
#include "query/run/pipeline_pools.hpp"
#include "query/run/property_lookup.hpp"
#include "query/run/quiver_vector_search.hpp"
#include "query/run/set_combine.hpp"
#include "query/run/stage_chain.hpp"
#include "query/run/text_search_source.hpp"
#include "storage/memtable/memtable.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

namespace {

using namespace zorvanedb;
using namespace zorvanedb::zql;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kDim = 128;
constexpr uint64_t kTop = 10;

uint64_t mix(uint64_t x) {  // splitmix64 finaliser, mirrored by the driver
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Row {
  std::string name;
  std::vector<double> times;
  std::vector<std::string> checks;  // one JSON value per set or query
};

std::vector<Row> g_rows;

void print_rows() {
  std::printf("{\n  \"processors\": %zu,\n  \"rows\": {\n", processor_count());
  for (size_t r = 0; r < g_rows.size(); ++r) {
    const Row& row = g_rows[r];
    std::printf("    \"%s\": {\"times\": [", row.name.c_str());
    for (size_t i = 0; i < row.times.size(); ++i) std::printf("%s%.9f", i ? ", " : "", row.times[i]);
    std::printf("], \"checks\": [");
    for (size_t i = 0; i < row.checks.size(); ++i) std::printf("%s%s", i ? ", " : "", row.checks[i].c_str());
    std::printf("]}%s\n", r + 1 == g_rows.size() ? "" : ",");
  }
  std::printf("  }\n}\n");
}

// The rows' node ids as 0-based indexes: (count, checksum) of those that are
// not in `exclude`, and of those that are.
std::string set_check(const NodeSet& rows, const std::vector<NodeId>& exclude) {
  std::vector<NodeId> ex = exclude;
  std::sort(ex.begin(), ex.end());
  uint64_t n = 0, sum = 0, n_ex = 0, sum_ex = 0;
  for (const CandidateRow& r : rows) {
    const uint64_t v = r.node_id - 1;
    if (std::binary_search(ex.begin(), ex.end(), r.node_id)) {
      ++n_ex;
      sum_ex += mix(v);
    } else {
      ++n;
      sum += mix(v);
    }
  }
  std::ostringstream o;
  o << "[" << n << ", \"" << sum << "\", " << n_ex << ", \"" << sum_ex << "\"]";
  return o.str();
}

std::string id_list(const std::vector<NodeId>& ids) {
  std::ostringstream o;
  o << "[";
  for (size_t i = 0; i < ids.size(); ++i) o << (i ? ", " : "") << ids[i] - 1;
  o << "]";
  return o.str();
}

// The wall time of the run's stages (profiled), in seconds.
double stage_seconds(const PipelineContext& ctx) {
  uint64_t ns = 0;
  for (const StageActual& a : ctx.stage_actuals) ns += a.elapsed_ns;
  return static_cast<double>(ns) * 1e-9;
}

void raise_budgets(PipelineContext& ctx, uint64_t threads) {
  ctx.threads = threads;
  ctx.profile = true;
  ctx.max_visited_nodes = ctx.max_edges = ctx.max_frontier = UINT64_MAX;
  ctx.max_rows = UINT64_MAX;
  ctx.max_nodeset_bytes = UINT64_MAX;
  ctx.max_vector_read_bytes = UINT64_MAX;
  ctx.max_payload_lookups = UINT64_MAX;
  ctx.max_payload_parsed_bytes = UINT64_MAX;
}

std::vector<std::vector<NodeId>> read_sets(const std::string& path) {
  std::vector<std::vector<NodeId>> sets;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<NodeId> ids;
    for (uint64_t v; words >> v;) ids.push_back(v + 1);
    if (!ids.empty()) sets.push_back(std::move(ids));
  }
  return sets;
}

std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

const char* kWords[] = {"red", "fox", "hen", "river", "stone", "cloud", "apple", "night", "wind", "seed",
                        "lamp", "iron", "salt", "wolf", "moss", "glass", "smoke", "bell", "road", "sky"};

// Times `fn` on an arena of `threads` threads (the kernels run on the arena
// of the calling thread).
template <class F>
auto on_threads(uint64_t threads, F&& fn) {
  oneapi::tbb::task_arena arena(static_cast<int>(threads));
  return arena.execute(std::forward<F>(fn));
}

// Runs the stage then the kernel on even repetitions and the other way round
// on odd ones, so that neither always meets the caches the other left.
template <class S, class K>
void alternate(uint64_t rep, S&& stage, K&& kernel) {
  if (rep % 2 == 0) {
    stage();
    kernel();
  } else {
    kernel();
    stage();
  }
}


// Parses `text` (once), then plans, lowers and runs it under raised budgets,
// appending the three times and check(rows, stages) to the rows.
template <class Check>
void run_statement(const MemTable<float>& store, const std::string& text, uint64_t setting, Row& total, Row& plan_row,
                   Row& lower_row, Check&& check) {
  ParseResult<QueryStatement> parsed = parse_zql(text);
  if (!parsed) {
    std::fprintf(stderr, "statement does not parse: %s\n", parsed.error.c_str());
    std::exit(1);
  }
  const QueryStatement& statement = *parsed.value;
  const EntryRunner no_entry = [](const QueryStatement&) -> std::vector<QueryRow> {
    std::fprintf(stderr, "statement rows need no entry-only run\n");
    std::exit(1);
  };
  auto t0 = Clock::now();
  const CascadesPlan plan = cascades_optimize(statement, store, kPipelineOptimizerLimits, false);
  const double plan_s = seconds_since(t0);
  t0 = Clock::now();
  LoweredPipeline lowered = lower_pipeline<float>(statement, plan, no_entry);
  const double lower_s = seconds_since(t0);
  PipelineContext ctx(store);
  raise_budgets(ctx, setting);
  ctx.profile = false;
  t0 = Clock::now();
  const NodeSet rows = run_stage_chain(ctx, lowered.stages);
  const double run_s = seconds_since(t0);
  total.times.push_back(plan_s + lower_s + run_s);
  plan_row.times.push_back(plan_s);
  lower_row.times.push_back(lower_s);
  total.checks.push_back(check(rows, lowered.stages));
}

template <class Check>
void statement_row(const MemTable<float>& store, const std::string& name, const std::string& text, int reps,
                   uint64_t setting, Check&& check) {
  const std::string base = name.substr(0, name.rfind('_')), t = name.substr(name.rfind('_'));
  Row total{name, {}, {}}, plan{base + "_plan" + t, {}, {}}, lower{base + "_lower" + t, {}, {}};
  for (int rep = 0; rep < reps; ++rep) run_statement(store, text, setting, total, plan, lower, check);
  for (Row* r : {&total, &plan, &lower}) g_rows.push_back(std::move(*r));
}

// SEARCH VECTOR [q] TOP 10 WITH _ AS h EXPAND h [*1..2] AS n per query.
// Check: [the hits of the statement's own source stage (run again, untimed),
// the reached set without them, the source stage's name].
void search_rows(const MemTable<float>& store, const std::vector<float>& queries, uint64_t q_count,
                 const std::string& name, uint64_t setting) {
  const std::string base = name.substr(0, name.rfind('_')), t = name.substr(name.rfind('_'));
  Row search{name, {}, {}}, plan{base + "_plan" + t, {}, {}}, lower{base + "_lower" + t, {}, {}};
  for (uint64_t q = 0; q < q_count; ++q) {
    std::string text = "SEARCH VECTOR [";
    for (uint64_t i = 0; i < kDim; ++i) text += fmt::format("{}{}", i ? ", " : "", queries[q * kDim + i]);
    text += "] TOP 10 WITH _ AS h EXPAND h [*1..2] AS n RETURN n";
    run_statement(store, text, setting, search, plan, lower, [&](const NodeSet& rows, const StageList& stages) {
      PipelineContext ctx(store);
      raise_budgets(ctx, setting);
      NodeSet hits = stages[0]->execute({}, ctx);
      std::vector<NodeId> top;
      for (const CandidateRow& r : hits) top.push_back(r.node_id);
      return "[" + id_list(top) + ", " + set_check(rows, top) + ", \"" + std::string(stages[0]->name()) + "\"]";
    });
  }
  for (Row* r : {&search, &plan, &lower}) g_rows.push_back(std::move(*r));
}

// [[0-based index, graph_score], ...] in row order.
std::string score_list(const NodeSet& rows) {
  std::string out = "[";
  for (const CandidateRow& r : rows) {
    out += fmt::format("{}[{}, {}]", out.size() > 1 ? ", " : "", r.node_id - 1,
                       r.graph_score ? static_cast<double>(r.graph_score->value) : -1.0);
  }
  return out + "]";
}

// (count, checksum) of (node id, value) pairs, whatever their order: what
// the subset rows compare between a stage and its kernel.
std::string value_check(std::vector<std::pair<NodeId, uint64_t>> values) {
  uint64_t sum = 0;
  for (const auto& [id, v] : values) sum += mix(mix(id) ^ v);
  return "[" + std::to_string(values.size()) + ", \"" + std::to_string(sum) + "\"]";
}

uint64_t float_bits(float f) {
  uint32_t b = 0;
  std::memcpy(&b, &f, 4);
  return b;
}

// The subset stages over the two-hop set of each seed set (seeds kept),
// against their kernels on the same analysed set: the four subset kernels
// with the pool the stage would take, in the form the stage calls (PageRank
// and WCC per index, degree centrality in its output order), and the
// workspace kernels on the workspace shared_graph_workspace gives (the kept
// one, as for the stage). Per set and stage: one untimed run of each, then
// kSubsetPairs timed pairs in alternating order. Rows c_<name>_stage /
// c_<name>_kernel.
constexpr uint64_t kSubsetPairs = 3;

void subset_stage_rows(const MemTable<float>& store, const std::vector<std::vector<NodeId>>& seed_sets,
                       uint64_t setting, const std::string& t) {
  const std::vector<std::string> names = {"pagerank", "degree", "wcc", "label_propagation", "scc", "k_core",
                                          "triangle_count"};
  std::vector<Row> stage_rows, kernel_rows;
  for (const std::string& name : names) {
    stage_rows.push_back(Row{"c_" + name + "_stage" + t, {}, {}});
    kernel_rows.push_back(Row{"c_" + name + "_kernel" + t, {}, {}});
  }
  const PageRankConfig pagerank{0.85, 100, 1e-6};
  const LabelPropagationConfig propagation{32, 1};
  const HitsConfig hits{20, 1e-6};
  std::vector<std::unique_ptr<PipelineStage>> stages;
  stages.push_back(std::make_unique<SubsetPageRankStage>(std::nullopt, SubsetScope{}, pagerank));
  stages.push_back(std::make_unique<SubsetDegreeCentralityStage>(std::nullopt, SubsetScope{}));
  stages.push_back(std::make_unique<SubsetWccStage>(std::nullopt, SubsetScope{}));
  stages.push_back(std::make_unique<LabelPropagationStage>(std::nullopt, SubsetScope{}, propagation));
  stages.push_back(std::make_unique<SubsetAlgorithmStage>(std::nullopt, SubsetScope{}, hits, SubsetAlgorithm::Scc));
  stages.push_back(std::make_unique<SubsetAlgorithmStage>(std::nullopt, SubsetScope{}, hits, SubsetAlgorithm::KCore));
  stages.push_back(
      std::make_unique<SubsetAlgorithmStage>(std::nullopt, SubsetScope{}, hits, SubsetAlgorithm::TriangleCount));
  const size_t reps = std::min<size_t>(seed_sets.size(), 10);
  for (size_t rep = 0; rep < reps; ++rep) {
    NodeSet input;
    for (NodeId s : seed_sets[rep]) input.push_back(bare_candidate_row(s));
    {
      PipelineContext ctx(store);
      raise_budgets(ctx, setting);
      input = expand_rows(ExpandConfig{std::nullopt, 1, 2, true, {}}, std::move(input), ctx);
    }
    std::vector<NodeId> analysed;
    for (const CandidateRow& r : input) analysed.push_back(r.node_id);
    std::sort(analysed.begin(), analysed.end());
    analysed.erase(std::unique(analysed.begin(), analysed.end()), analysed.end());
    for (size_t k = 0; k < stages.size(); ++k) {
      PipelineContext ctx(store);
      raise_budgets(ctx, setting);
      const SubsetInput in{store, ctx.max_edges, analysed, std::nullopt};
      // The stage consumes its rows: a fresh copy is made before each pair
      // of runs (untimed), so that its cache traffic falls on both alike.
      NodeSet copy;
      std::string stage_check, kernel_check;
      auto run_stage = [&] {
        const auto t0 = Clock::now();
        const NodeSet rows = stages[k]->execute(std::move(copy), ctx);
        stage_rows[k].times.push_back(seconds_since(t0));
        std::vector<std::pair<NodeId, uint64_t>> values;
        for (const CandidateRow& r : rows) {
          values.emplace_back(r.node_id, r.community ? *r.community : float_bits(r.graph_score->value));
        }
        stage_check = value_check(std::move(values));
      };
      auto run_kernel = [&] {
        std::vector<std::pair<NodeId, uint64_t>> values;
        const auto t0 = Clock::now();
        const auto pool = subset_pool(ctx.threads, ctx.parallel_threshold, analysed.size());
        if (k == 0) {
          const PageRankRanks ranks = subset_pagerank_ranks(in, pagerank, pool.get());
          for (size_t i = 0; i < ranks.rank.size(); ++i) {
            values.emplace_back(analysed[i], float_bits(static_cast<float>(ranks.rank[i])));
          }
        } else if (k == 1) {
          for (const DegreeCentralityRow& r : subset_degree_centrality(in, pool.get())) {
            values.emplace_back(r.node_id, float_bits(static_cast<float>(r.centrality)));
          }
        } else if (k == 2) {
          const WccNumbers wcc = subset_wcc_numbers(in, pool.get());
          for (size_t i = 0; i < wcc.number.size(); ++i) values.emplace_back(analysed[i], wcc.number[i]);
        } else if (k == 3) {
          for (const auto& [id, c] : subset_label_propagation(in, propagation, pool.get()).communities) {
            values.emplace_back(id, c);
          }
        } else {
          // The workspace the stage takes: the kept one after the untimed
          // run, as the stage finds it.
          const std::shared_ptr<const GraphWorkspace> kept =
              shared_graph_workspace(store, analysed, std::nullopt, ctx.max_edges, ctx.max_nodeset_bytes);
          const GraphWorkspace& ws = *kept;
          if (k == 4) {
            const std::vector<NodeId> root = strongly_connected_components(ws);
            for (size_t i = 0; i < ws.size(); ++i) values.emplace_back(ws.id(i), root[i]);
          } else if (k == 5) {
            const std::vector<uint64_t> core = k_core_numbers(ws);
            for (size_t i = 0; i < ws.size(); ++i) values.emplace_back(ws.id(i), float_bits(static_cast<float>(core[i])));
          } else {
            const std::vector<TriangleStats> tri = triangle_counts(ws, ctx.max_edges);
            for (size_t i = 0; i < ws.size(); ++i) {
              values.emplace_back(ws.id(i), float_bits(static_cast<float>(tri[i].clustering_coefficient)));
            }
          }
        }
        kernel_rows[k].times.push_back(seconds_since(t0));
        kernel_check = value_check(std::move(values));
      };
      // One untimed run of each first (pool threads woken, the set's
      // adjacency and the kernel's memory touched), then timed pairs whose
      // order alternates; every run's time is kept, so each row's median is
      // over sets x kSubsetPairs runs.
      copy = input;
      alternate(0, run_stage, run_kernel);
      stage_rows[k].times.pop_back();
      kernel_rows[k].times.pop_back();
      for (uint64_t pair = 0; pair < kSubsetPairs; ++pair) {
        copy = input;
        alternate(rep + pair, run_stage, run_kernel);
      }
      stage_rows[k].checks.push_back(std::move(stage_check));
      kernel_rows[k].checks.push_back(std::move(kernel_check));
    }
  }
  for (size_t k = 0; k < names.size(); ++k) {
    g_rows.push_back(std::move(stage_rows[k]));
    g_rows.push_back(std::move(kernel_rows[k]));
  }
}
// DPP, FISTA and NMF on 512 rows (nodes 1..512 with their similarity),
// each stage against its kernel. Rows c_{dpp,fista,nmf}_{stage,kernel}<t>.
void dense_stage_rows(const MemTable<float>& store, const std::vector<float>& queries, uint64_t setting,
                      const std::string& t) {
  // The same 512 rows go to each stage; its kernel reads their vectors
  // from the store itself (inside its timing) and runs.
  NodeSet input;
  const std::vector<float> query(queries.begin(), queries.begin() + kDim);
  for (NodeId id = 1; id <= 512; ++id) {
    input.push_back(candidate_row_from_similarity(id, cosine_similarity(query, *store.vector_of(id))));
  }
  std::vector<std::vector<float>> atoms;
  std::vector<float> qualities;
  std::vector<float> matrix;
  auto gather = [&] {
    atoms.clear();
    qualities.clear();
    matrix.clear();
    for (const CandidateRow& r : input) {
      const std::span<const float> v = *store.vector_of(r.node_id);
      atoms.emplace_back(v.begin(), v.end());
      qualities.push_back(r.similarity->value);
    }
  };
  auto gather_matrix = [&] {
    matrix.clear();
    for (const CandidateRow& r : input) {
      const std::span<const float> v = *store.vector_of(r.node_id);
      matrix.insert(matrix.end(), v.begin(), v.end());
    }
  };
  Row dpp_s{"c_dpp_stage" + t, {}, {}}, dpp_k{"c_dpp_kernel" + t, {}, {}};
  Row fista_s{"c_fista_stage" + t, {}, {}}, fista_k{"c_fista_kernel" + t, {}, {}};
  Row nmf_s{"c_nmf_stage" + t, {}, {}}, nmf_k{"c_nmf_kernel" + t, {}, {}};
  for (uint64_t rep = 0; rep < 10; ++rep) {
    {
      PipelineContext ctx(store);
      raise_budgets(ctx, setting);
      NodeSet copy = input;
      NodeSet rows;
      alternate(
          rep,
          [&] {
            const auto t0 = Clock::now();
            rows = DppDiversifyStage<float>(20, 1.0f).execute(std::move(copy), ctx);
            dpp_s.times.push_back(seconds_since(t0));
            dpp_s.checks.push_back(std::to_string(rows.size()));
          },
          [&] {
            const auto t0 = Clock::now();
            gather();
            const std::vector<uint64_t> picks = dpp_select(atoms, qualities, 20, 1.0f);
            dpp_k.times.push_back(seconds_since(t0));
            dpp_k.checks.push_back(std::to_string(picks.size()));
          });
    }
    {
      PipelineContext ctx(store);
      raise_budgets(ctx, setting);
      const FistaConfig c{10, 50, 0.05f, 0.0f};
      NodeSet copy = input;
      NodeSet rows;
      alternate(
          rep,
          [&] {
            const auto t0 = Clock::now();
            rows = FistaResidualRecallStage<float>(query, c).execute(std::move(copy), ctx);
            fista_s.times.push_back(seconds_since(t0));
            fista_s.checks.push_back(std::to_string(rows.size()));
          },
          [&] {
            // The kernel: the solve, then the recall scan over every stored vector.
            const auto t0 = Clock::now();
            gather();
            const FistaSolution sol = fista_solve(query, atoms, c.lambda, c.iterations);
            TopKHeap best;
            for (uint64_t slot = 0; slot < store.slot_count(); ++slot) {
              const auto found = store.vector_at_slot(slot);
              if (found) best.push(found->first, cosine_similarity(sol.residual, found->second), c.top);
            }
            const auto recalled = std::move(best).into_sorted();
            fista_k.times.push_back(seconds_since(t0));
            fista_k.checks.push_back(std::to_string(recalled.size()));
          });
    }
    {
      PipelineContext ctx(store);
      raise_budgets(ctx, setting);
      NodeSet copy = input;
      NodeSet rows;
      alternate(
          rep,
          [&] {
            const auto t0 = Clock::now();
            rows = NmfTopicsStage<float>(8, 50).execute(std::move(copy), ctx);
            nmf_s.times.push_back(seconds_since(t0));
            nmf_s.checks.push_back(std::to_string(rows.size()));
          },
          [&] {
            const auto t0 = Clock::now();
            gather_matrix();
            const NmfFactors f = nmf_factorize(matrix, 512, kDim, 8, 50);
            nmf_k.times.push_back(seconds_since(t0));
            nmf_k.checks.push_back(std::to_string(f.w.size() / 8));
          });
    }
  }
  for (Row* r : {&dpp_s, &dpp_k, &fista_s, &fista_k, &nmf_s, &nmf_k}) g_rows.push_back(std::move(*r));
}

}  // namespace

// (c) expand: the stage over bare seed rows against the kernel over the same
// sources (serially, or expand_sources_parallel as the stage's pool form),
// in both hit orders: by depth then node, and as reached; and against the
// form the stage calls when its work estimate keeps the sources on the
// calling thread (at either thread setting on this input):
// expand_from_source_indexed per source, appending to one buffer kept
// between calls. The four run in a rotating order.
void expand_kernel_rows(const MemTable<float>& store, const std::vector<std::vector<NodeId>>& seed_sets,
                        const std::vector<uint64_t>& thread_settings) {
  const uint64_t all = processor_count();
  for (const uint64_t threads : thread_settings) {
    const std::string t = "_t" + std::to_string(threads);
    const uint64_t setting = threads == all ? 0 : threads;
    Row stage{"c_expand_stage" + t, {}, {}}, kernel{"c_expand_kernel" + t, {}, {}},
        reached{"c_expand_reached_kernel" + t, {}, {}}, indexed{"c_expand_indexed_kernel" + t, {}, {}};
    IndexedHits indexed_hits;
    TraversalRequest req;
    req.min_depth = 1;
    req.max_depth = 2;
    req.max_visited_nodes = req.max_results = req.max_edges = req.max_frontier = UINT64_MAX;
    req.allow_partial = false;
    for (size_t rep = 0; rep < seed_sets.size(); ++rep) {
      const std::vector<NodeId>& seeds = seed_sets[rep];
      NodeSet input;
      for (NodeId s : seeds) input.push_back(bare_candidate_row(s));
      PipelineContext ctx(store);
      raise_budgets(ctx, setting);
      ctx.parallel_threshold = 0;
      StageList stages;
      stages.push_back(std::make_unique<ExpandStage>(ExpandConfig{std::nullopt, 1, 2, false, {}}));
      NodeSet rows;
      auto run_stage = [&] {
        const auto t0 = Clock::now();
        rows = stages[0]->execute(std::move(input), ctx);
        stage.times.push_back(seconds_since(t0));
        stage.checks.push_back(set_check(rows, {}));
      };
      auto run_kernel = [&](Row& row, ExpansionHitOrder order) {
        uint64_t count = 0;
        const auto t0 = Clock::now();
        if (threads == 1) {
          for (NodeId s : seeds) count += expand_from_source(store, req, s, order).hits.size();
        } else {
          auto pool = query_thread_pool(std::min<uint64_t>(threads, 64));
          for (const ExpansionOutcome& o : expand_sources_parallel(*pool, seeds, store, req, order)) {
            count += o.hits.size();
          }
        }
        row.times.push_back(seconds_since(t0));
        row.checks.push_back(std::to_string(count));
      };
      auto run_indexed = [&] {
        uint64_t count = 0;
        const auto t0 = Clock::now();
        indexed_hits.nodes.clear();
        indexed_hits.level_end.clear();
        for (NodeId s : seeds) count += expand_from_source_indexed(store, req, s, indexed_hits).node_count;
        indexed.times.push_back(seconds_since(t0));
        indexed.checks.push_back(std::to_string(count));
      };
      const std::function<void()> runs[4] = {run_stage,
                                             [&] { run_kernel(kernel, ExpansionHitOrder::DepthThenNode); },
                                             [&] { run_kernel(reached, ExpansionHitOrder::AsReached); }, run_indexed};
      for (size_t k = 0; k < 4; ++k) runs[(rep + k) % 4]();
    }
    g_rows.push_back(std::move(stage));
    g_rows.push_back(std::move(kernel));
    g_rows.push_back(std::move(reached));
    g_rows.push_back(std::move(indexed));
  }
}

int main(int argc, char** argv) {
  // An optional second argument runs only one group of (c) rows, for
  // profiling: "expand", "dense" (DPP, FISTA, NMF) or "subset" (the subset
  // algorithm stages); an optional third repeats that group so many times.
  const std::string mode = argc >= 3 ? argv[2] : "";
  if (argc < 2 || argc > 4 || !(mode.empty() || mode == "expand" || mode == "dense" || mode == "subset")) {
    std::fprintf(stderr, "usage: %s DIR [expand|dense|subset [REPEAT]]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const bool expand_only = mode == "expand";
  const int repeat = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
  std::ifstream edges_in(dir + "/edges.txt");
  uint64_t n = 0, m = 0;
  edges_in >> n >> m;
  const std::vector<float> vectors = read_floats(dir + "/vectors.f32");
  const std::vector<float> queries = read_floats(dir + "/queries.f32");
  MemTable<float> store(kDim);
  for (uint64_t i = 0; i < n; ++i) {
    store.insert_node(i + 1, std::span<const float>(vectors.data() + i * kDim, kDim),
                      i % 1000 == 0 ? Json{{"g", i % 16}, {"name", "n" + std::to_string(i)}, {"seed", 1}}
                                    : Json{{"g", i % 16}, {"name", "n" + std::to_string(i)}});
  }
  for (uint64_t i = 0; i < m; ++i) {
    uint64_t a = 0, b = 0;
    edges_in >> a >> b;
    store.add_edge(a + 1, b + 1, "related", 1.0f, nullptr);
  }
  for (uint64_t i = 0; i < n && mode.empty(); i += 3) {
    uint64_t h = mix(i);
    std::string text;
    for (int w = 0; w < 6; ++w, h = mix(h)) text += std::string(w ? " " : "") + kWords[h % 20];
    store.index_text(i + 1, text);
  }
  const uint64_t all = processor_count();
  const std::vector<uint64_t> thread_settings = {1, all};
  if (expand_only) {
    for (int r = 0; r < repeat; ++r) expand_kernel_rows(store, read_sets(dir + "/seeds_100.txt"), thread_settings);
    print_rows();
    return 0;
  }
  if (mode == "dense" || mode == "subset") {
    for (int r = 0; r < repeat; ++r) {
      for (uint64_t threads : thread_settings) {
        const std::string t = "_t" + std::to_string(threads);
        const uint64_t setting = threads == all ? 0 : threads;
        if (mode == "dense") {
          dense_stage_rows(store, queries, setting, t);
        } else {
          subset_stage_rows(store, read_sets(dir + "/seeds_100.txt"), setting, t);
        }
      }
    }
    print_rows();
    return 0;
  }
  store.rebuild_text_index();
  store.rebuild_quiver_index();

  // ---- (a) node_ids then expand [*1..2] ---------------------------------------------
  for (const int size : {1, 100, 4096}) {
    const auto sets = read_sets(dir + "/seeds_" + std::to_string(size) + ".txt");
    for (uint64_t threads : thread_settings) {
      Row row{"a_expand_s" + std::to_string(size) + "_t" + std::to_string(threads), {}, {}};
      for (const auto& seeds : sets) {
        StageList stages;
        stages.push_back(std::make_unique<NodeIdsStage>(seeds));
        stages.push_back(std::make_unique<ExpandStage>(ExpandConfig{std::nullopt, 1, 2, false, {}}));
        PipelineContext ctx(store);
        raise_budgets(ctx, threads == all ? 0 : threads);
        const NodeSet rows = run_stage_chain(ctx, stages);
        row.times.push_back(stage_seconds(ctx));
        row.checks.push_back(set_check(rows, seeds));
      }
      g_rows.push_back(std::move(row));
    }
  }

  // ---- (b) vector search TOP 10 then expand [*1..2] keeping the hits -------------------
  const uint64_t q_count = queries.size() / kDim;
  for (uint64_t threads : thread_settings) {
    Row exact{"b_exact_t" + std::to_string(threads), {}, {}};
    Row quiver{"b_quiver_t" + std::to_string(threads), {}, {}};
    for (uint64_t q = 0; q < q_count; ++q) {
      const std::vector<double> values(queries.begin() + q * kDim, queries.begin() + (q + 1) * kDim);
      for (int route = 0; route < 2; ++route) {
        StageList stages = build_vector_search_stages<float>(values, kTop, ExpandSpec{{}, 1, 2, {}});
        if (route == 1) {
          stages[0] = std::make_unique<QuiverVectorSearchStage<float>>(statement_vector_as<float>(values), kTop,
                                                                       std::max<uint64_t>(8 * kTop, 64));
        }
        PipelineContext ctx(store);
        raise_budgets(ctx, threads == all ? 0 : threads);
        // The hits alone, for the top-10 check.
        StageList first;
        first.push_back(std::move(stages[0]));
        PipelineContext hits_ctx(store);
        raise_budgets(hits_ctx, threads == all ? 0 : threads);
        NodeSet hits = run_stage_chain(hits_ctx, first);
        stages[0] = std::move(first[0]);
        const NodeSet rows = run_stage_chain(ctx, stages);
        std::vector<NodeId> top;
        for (const CandidateRow& r : hits) top.push_back(r.node_id);
        Row& row = route == 0 ? exact : quiver;
        row.times.push_back(stage_seconds(ctx));
        row.checks.push_back("[" + id_list(top) + ", " + set_check(rows, {}) + "]");
      }
    }
    g_rows.push_back(std::move(exact));
    g_rows.push_back(std::move(quiver));
  }

  // ---- (c) each stage against the kernel it wraps -----------------------------------
  const auto seeds100 = read_sets(dir + "/seeds_100.txt");
  for (uint64_t threads : thread_settings) {
    const std::string t = "_t" + std::to_string(threads);
    const uint64_t setting = threads == all ? 0 : threads;
    expand_kernel_rows(store, seeds100, {threads});
    // exact_vector_search against search_exact_scan.
    {
      Row stage{"c_exact_stage" + t, {}, {}}, kernel{"c_exact_kernel" + t, {}, {}};
      for (uint64_t q = 0; q < q_count; ++q) {
        const std::vector<float> query(queries.begin() + q * kDim, queries.begin() + (q + 1) * kDim);
        PipelineContext ctx(store);
        raise_budgets(ctx, setting);
        const ExactVectorSearchStage<float> s(query, kTop);
        auto run_stage = [&] {
          const auto t0 = Clock::now();
          const NodeSet rows = s.execute({}, ctx);
          stage.times.push_back(seconds_since(t0));
          std::vector<NodeId> top;
          for (const CandidateRow& r : rows) top.push_back(r.node_id);
          stage.checks.push_back(id_list(top));
        };
        auto run_kernel = [&] {
          const auto t0 = Clock::now();
          std::vector<TopKHeap::Entry> entries = on_threads(threads, [&] {
            return search_exact_scan<float>(store, query, kTop, store.slot_count());
          });
          std::sort(entries.begin(), entries.end(),
                    [](const auto& a, const auto& b) { return ranks_before(a.id, a.score, b.id, b.score); });
          kernel.times.push_back(seconds_since(t0));
          std::vector<NodeId> ktop;
          for (const auto& e : entries) ktop.push_back(e.id);
          kernel.checks.push_back(id_list(ktop));
        };
        alternate(q, run_stage, run_kernel);
      }
      g_rows.push_back(std::move(stage));
      g_rows.push_back(std::move(kernel));
    }
    // property_lookup (no index: the scan) against scan_payload_field_eq.
    {
      Row stage{"c_property_stage" + t, {}, {}}, kernel{"c_property_kernel" + t, {}, {}};
      for (int rep = 0; rep < 20; ++rep) {
        const Json value = rep % 16;
        PipelineContext ctx(store);
        raise_budgets(ctx, setting);
        const PropertyLookupStage s("g", value);
        auto run_stage = [&] {
          const auto t0 = Clock::now();
          NodeSet rows;
          {
            PayloadMeterScope scope(&ctx.payload_meter);
            rows = s.execute({}, ctx);
          }
          stage.times.push_back(seconds_since(t0));
          stage.checks.push_back(set_check(rows, {}));
        };
        auto run_kernel = [&] {
          const auto t0 = Clock::now();
          const std::vector<NodeId> ids = store.scan_payload_field_eq("g", value);
          kernel.times.push_back(seconds_since(t0));
          NodeSet as_rows;
          for (NodeId id : ids) as_rows.push_back(bare_candidate_row(id));
          kernel.checks.push_back(set_check(as_rows, {}));
        };
        alternate(static_cast<uint64_t>(rep), run_stage, run_kernel);
      }
      g_rows.push_back(std::move(stage));
      g_rows.push_back(std::move(kernel));
    }
    // text_search_source (BM25, k 100) against text_recall.
    {
      Row stage{"c_text_stage" + t, {}, {}}, kernel{"c_text_kernel" + t, {}, {}};
      for (int q = 0; q < 50; ++q) {
        const std::string text = std::string(kWords[q % 20]) + " " + kWords[(q * 7 + 3) % 20];
        PipelineContext ctx(store);
        raise_budgets(ctx, setting);
        const TextSearchSourceStage s(TextSearchConfig{text, 100, 1.2f, 0.75f, 1.0f, true, false});
        auto run_stage = [&] {
          const auto t0 = Clock::now();
          const NodeSet rows = s.execute({}, ctx);
          stage.times.push_back(seconds_since(t0));
          stage.checks.push_back(set_check(rows, {}));
        };
        auto run_kernel = [&] {
          SearchConfig config;
          config.enable_text_hybrid_search = true;
          config.top_k = 100;
          config.recall_k = 100;
          std::vector<RecallHit> hits;
          const auto t0 = Clock::now();
          text_recall(store, config, text, hits);
          kernel.times.push_back(seconds_since(t0));
          NodeSet as_rows;
          for (const RecallHit& h : hits) as_rows.push_back(bare_candidate_row(h.id));
          kernel.checks.push_back(set_check(as_rows, {}));
        };
        alternate(static_cast<uint64_t>(q), run_stage, run_kernel);
      }
      g_rows.push_back(std::move(stage));
      g_rows.push_back(std::move(kernel));
    }
    dense_stage_rows(store, queries, setting, t);
    subset_stage_rows(store, seeds100, setting, t);
  }

  // ---- statements end to end ------------------------------------------------------------
  store.property_indexes().build_hash_index("seed", store.node_source());
  std::vector<NodeId> seed_ids;
  for (uint64_t i = 0; i < n; i += 1000) seed_ids.push_back(i + 1);
  store.invalidate_search_caches();
  for (uint64_t threads : thread_settings) {
    const std::string t = "_t" + std::to_string(threads);
    const uint64_t setting = threads == all ? 0 : threads;
    statement_row(store, "s_find" + t, "FIND {seed: 1} WITH _ AS s EXPAND s [*1..2] AS n RETURN n", 10, setting,
                  [&](const NodeSet& rows, const StageList&) { return set_check(rows, seed_ids); });
    statement_row(store, "s_pagerank" + t,
                  "FIND {seed: 1} WITH _ AS s EXPAND s [*1..2] AS n WITH n pagerank n AS p RETURN p", 10, setting,
                  [](const NodeSet& rows, const StageList&) { return score_list(rows); });
    search_rows(store, queries, q_count, "s_search" + t, setting);
  }
  // The same SEARCH statements without the QuIVer index: the plan's exact scan.
  store.discard_quiver_index();
  store.invalidate_search_caches();
  for (uint64_t threads : thread_settings) {
    search_rows(store, queries, q_count, "s_search_exact_t" + std::to_string(threads), threads == all ? 0 : threads);
  }
  print_rows();
  return 0;
}
