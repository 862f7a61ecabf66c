/*
 * Loads a JSON-lines fixture into an in-memory table in two phases. Reading only collects nodes,
 * edges and index builds into lists, so a malformed line throws before any table exists. The lists
 * are then optionally shuffled and applied to a new table in a fixed order of kinds. Index builds
 * are kept as closures that take the table, because it has not been created when their lines are
 * read.
 */
#include "query/zql_store_fixture.hpp"

#include "common/json.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace zorvanedb::zql::testing {

namespace {

struct NodeLine {
  NodeId id = 0;
  std::vector<float> vector;
  Json payload;
};

// Refers to its ends by node id and not by list position, so shuffling the nodes leaves edges
// intact.
struct EdgeLine {
  NodeId source = 0;
  NodeId target = 0;
  std::string label;
  float weight = 1.0f;
};

// Uses the same formula as the helper in zql_mutation_case.cpp; change both together, or the same
// fixture gives different vectors there. Id 13 with dim 5 gives {3, 1, 0.5, 1, 0.25}.
std::vector<float> default_vector(NodeId id, uint64_t dim) {
  std::vector<float> v = {static_cast<float>(id % 5), 1.0f, 0.5f, static_cast<float>(id % 3)};
  v.resize(dim, 0.25f);
  return v;
}

}  // namespace

std::unique_ptr<MemTable<float>> load_store_fixture(const std::string& path, uint64_t order_seed) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot open the store fixture");
  // Zero stands for "not given yet", so a line that sets the dimension to 0 counts as none.
  uint64_t dim = 0;
  bool quiver = false;
  std::vector<NodeLine> nodes;
  std::vector<EdgeLine> edges;
  std::vector<std::function<void(MemTable<float>&)>> builds;
  std::string line;
  int number = 0;
  // Returns the exception for the caller to throw. It captures number by reference and so names
  // the line being read at the time of the call.
  auto fail = [&](const std::string& what) -> std::runtime_error {
    return std::runtime_error(path + ":" + std::to_string(number) + ": " + what);
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    JsonParseResult parsed = json_parse(line);
    if (parsed.status != JsonParseStatus::Ok || !parsed.value.is_object()) throw fail("not a JSON object");
    const Json& o = parsed.value;
    // An explicit vector keeps its own length; only the default is fitted to dim.
    auto vector_of = [&](NodeId id) {
      if (!o.contains("vector")) return default_vector(id, dim);
      std::vector<float> v;
      for (const Json& x : o["vector"]) v.push_back(x.get<float>());
      return v;
    };
    // Tested first, so that the zero check after it can reject every other kind of line until a
    // dimension is known.
    if (o.contains("dim")) {
      dim = o["dim"].get<uint64_t>();
    } else if (dim == 0) {
      throw fail("the first line must give the dimension");
    } else if (o.contains("node")) {
      const NodeId id = o["node"].get<NodeId>();
      nodes.push_back({id, vector_of(id), o.contains("payload") ? o["payload"] : Json::object()});
    } else if (o.contains("nodes")) {
      const Json& run = o["nodes"];
      const NodeId from = run["from"].get<NodeId>();
      const NodeId to = run["to"].get<NodeId>();
      for (NodeId id = from; id <= to; ++id) {
        Json payload = run.contains("payload") ? run["payload"] : Json::object();
        if (run.contains("cycle")) {
          // The offset counts from the start of the run: with from 5 and two values, ids 5, 6 and
          // 7 take the first, the second and the first again.
          for (const auto& [field, values] : run["cycle"].items()) payload[field] = values[(id - from) % values.size()];
        }
        nodes.push_back({id, default_vector(id, dim), std::move(payload)});
      }
    } else if (o.contains("edge")) {
      const Json& e = o["edge"];
      edges.push_back({e[0].get<NodeId>(), e[1].get<NodeId>(), e[2].get<std::string>(),
                       o.contains("weight") ? o["weight"].get<float>() : 1.0f});
    } else if (o.contains("index")) {
      const std::string kind = o["index"].get<std::string>();
      const std::string field = o.contains("field") ? o["field"].get<std::string>() : "";
      FieldList fields;
      if (o.contains("fields")) {
        for (const Json& f : o["fields"]) fields.push_back(f.get<std::string>());
      }
      // Each closure copies its field names, since the locals are gone by the time it runs.
      // Choosing the kind here lets an unknown one be reported with its line number.
      std::function<void(MemTable<float>&)> build;
      if (kind == "hash") {
        build = [field](MemTable<float>& s) { s.property_indexes().build_hash_index(field, s.node_source()); };
      } else if (kind == "ordered") {
        build = [field](MemTable<float>& s) { s.property_indexes().build_ordered_index(field, s.node_source()); };
      } else if (kind == "bitmap") {
        build = [field](MemTable<float>& s) { s.property_indexes().build_bitmap_index(field, s.node_source()); };
      } else if (kind == "ngram") {
        build = [field](MemTable<float>& s) { s.property_indexes().build_ngram_index(field, s.node_source()); };
      } else if (kind == "unique") {
        build = [field](MemTable<float>& s) { s.property_indexes().build_unique_index(field, s.node_source()); };
      } else if (kind == "composite") {
        build = [fields](MemTable<float>& s) { s.property_indexes().build_composite_index(fields, s.node_source()); };
      } else if (kind == "unique_composite") {
        build = [fields](MemTable<float>& s) {
          s.property_indexes().build_unique_composite_index(fields, s.node_source());
        };
      } else {
        throw fail("unknown index kind " + kind);
      }
      builds.push_back(std::move(build));
    } else if (o.contains("quiver")) {
      quiver = o["quiver"].get<bool>();
    } else {
      throw fail("unknown fixture line");
    }
  }
  // Reached with zero when the file has only blank or skipped lines, which never get to the check
  // inside the loop.
  if (dim == 0) throw std::runtime_error(path + ": the fixture gives no dimension");
  // One generator serves all three shuffles in turn, so a seed repeats the same orders for the
  // same fixture and standard library. Items move only within their own list.
  if (order_seed != 0) {
    std::mt19937_64 shuffle(order_seed);
    std::shuffle(nodes.begin(), nodes.end(), shuffle);
    std::shuffle(edges.begin(), edges.end(), shuffle);
    std::shuffle(builds.begin(), builds.end(), shuffle);
  }
  auto store = std::make_unique<MemTable<float>>(dim);
  // Nodes go in first so that edges find both ends and index builds see every payload. The
  // payloads are moved out, so the list cannot be used again.
  for (NodeLine& n : nodes) store->insert_node(n.id, n.vector, std::move(n.payload));
  for (const EdgeLine& e : edges) store->add_edge(e.source, e.target, e.label, e.weight, nullptr);
  for (auto& build : builds) build(*store);
  // Runs last, so the vector index covers all the nodes.
  if (quiver) store->rebuild_quiver_index();
  return store;
}

}  // namespace zorvanedb::zql::testing
