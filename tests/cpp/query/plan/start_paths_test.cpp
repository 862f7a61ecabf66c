// The access path of a FIND filter and of a MATCH start.
#include "query/plan/start_paths.hpp"

#include "plan_test_util.hpp"
#include "query/parse/statement_parser.hpp"
#include "storage/files/graph_blocks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace zorvanedb::zql {
namespace {

using namespace test;
using Kind = AccessPath::Kind;

// Checks which access path, candidate ids and count the planner picks for a filter and for the
// start of a path pattern. The two fixtures fill a small store without indexes; a test builds the
// indexes it needs, then plans against that store, so the index set at the moment of the call
// decides the outcome. Expected paths are built with the first helper and compared whole, while
// the second reads the ids of a result whether it lists them itself or points at the live set. The
// last tests cover labels held in a sidecar on disk and the order key that settles equal estimates
// between the two directions.
AccessPath path(Kind kind, std::vector<std::string> fields = {}, bool descending = false) {
  AccessPath p;
  p.kind = kind;
  p.fields = std::move(fields);
  p.descending = descending;
  return p;
}

// A scan leaves ids empty and points scan_ids at the live set of the store, while an index result
// has a null scan_ids and lists its ids. The pointer borrows from the store, so the store has to
// outlive the candidates.
std::vector<NodeId> walk(const IndexCandidates& c) {
  if (!c.scan_ids) return c.ids;
  std::vector<NodeId> out;
  for (uint64_t id : *c.scan_ids) out.push_back(id);
  return out;
}

// Each test gets a newly filled store with no index. The field values match different numbers of
// nodes, such as 3 for a = x, 4 for plan = pro, 6 for city = oslo and 12 for b = z, so the
// candidate count shows which term was served.
class ChooserTest : public ::testing::Test {
 protected:
  MemTable<float> store{1};
  PropertyIndexSet& set() { return store.property_indexes(); }
  void SetUp() override {
    // ages descend as ids grow, so key order and id order differ.
    for (NodeId id = 1; id <= 12; ++id) {
      // Node 1 gets age 99 and node 12 gets age 88. A result in key order therefore has falling
      // ids, which tells it apart from one sorted by id.
      Json p = {{"age", 100 - static_cast<int>(id)},
                {"city", id % 2 == 0 ? "oslo" : "rome"},
                {"plan", id <= 4 ? "pro" : "free"},
                {"tier", static_cast<int>(id % 3)},
                {"a", id <= 3 ? "x" : "y"},
                {"b", "z"},
                {"title", id == 5 ? "planner notes" : "other"},
                {"when", "2024-01-01T00:00:00Z"}};
      // Node 12 ends up without a zip, so an index over that field meets a node that lacks it. The
      // value z2 falls on nodes 2, 6 and 10, all of them in oslo because their ids are even.
      if (id == 12) p.erase("zip");
      else p["zip"] = "z" + std::to_string(id % 4);
      store.insert_node(id, std::vector<float>{0.5f}, std::move(p));
    }
  }
  IndexCandidates choose(const PayloadFilter& f) { return candidate_ids_from_indexes(f, store); }
};

// A range, an equality and an OR all have to end in the same scan when nothing is indexed.
TEST_F(ChooserTest, NoIndexScansEveryLiveNode) {
  for (const char* f : {R"({"age": {"$gt": 3}})", R"({"city": "oslo"})", R"({"$or": [{"a": "x"}]})"}) {
    SCOPED_TRACE(f);
    const IndexCandidates c = choose(filter_of(f));
    EXPECT_EQ(c.access_path, path(Kind::ColdPayloadScan));
    EXPECT_TRUE(c.ids.empty());
    // Compares addresses, not contents: the scan must hand out the store's own live set instead of
    // a copy of its ids.
    EXPECT_EQ(c.scan_ids, &store.live_ids());
    EXPECT_EQ(c.candidate_count, 12u);
    EXPECT_EQ(walk(c).size(), 12u);
  }
}

// All indexes exist at once, so many filters could be served in more than one way, and the
// expected path pins down which strategy is tried first. Building only the index a case needs
// would hide a wrong order.
TEST_F(ChooserTest, StrategiesInOrder) {
  set().build_ordered_index("age", store.node_source());
  set().build_composite_index({"city", "age"}, store.node_source());
  set().build_composite_index({"city", "zip"}, store.node_source());
  set().build_hash_index("city", store.node_source());
  set().build_hash_index("a", store.node_source());
  set().build_hash_index("b", store.node_source());
  set().build_bitmap_index("plan", store.node_source());
  set().build_bitmap_index("tier", store.node_source());
  set().build_ngram_index("title", store.node_source());
  struct Case {
    const char* name;
    PayloadFilter filter;
    AccessPath path;
    // Compared as a sequence, so the order in which an index yields its ids is part of the
    // expectation.
    std::vector<NodeId> ids;
  };
  // The ids follow from the fixture. City oslo with age from 95 up leaves node 4 (96) and node 2
  // (98), in age order. Tier 0 holds 3, 6, 9 and 12, and its union with the pro nodes 1 to 4 gives
  // seven ids. In the bitmap terms case only plan narrows the result: nodes 1 to 4 stay although
  // none of their titles starts with p, because candidates may be a superset. The bound 97.5 keeps
  // ages 98 and 99, nodes 2 and 1.
  const std::vector<Case> cases = {
      // Ordered range: ids follow ascending age, not ascending id. The
      // exclusive integer bound keeps its equal key (node 5, age 95): the
      // lookup is a superset and the caller re-tests.
      {"ordered range", filter_of(R"({"age": {"$gt": 95}})"), path(Kind::OrderedPropertyIndex, {"age"}),
       {5, 4, 3, 2, 1}},
      {"range beyond every key keeps its path", filter_of(R"({"age": {"$gt": 1000}})"),
       path(Kind::OrderedPropertyIndex, {"age"}), {}},
      {"composite range", filter_of(R"({"city": "oslo", "age": {"$gte": 95}})"),
       path(Kind::CompositePropertyIndex, {"city", "age"}), {4, 2}},
      // A full composite key comes before the hash index of its first field.
      {"full composite key", filter_of(R"({"city": "oslo", "zip": "z2"})"),
       path(Kind::CompositePropertyIndex, {"city", "zip"}), {2, 6, 10}},
      // A composite prefix never serves: the hash index of city answers.
      {"composite prefix", filter_of(R"({"city": "oslo"})"), path(Kind::PropertyIndex, {"city"}),
       {2, 4, 6, 8, 10, 12}},
      {"bitmap eq", filter_of(R"({"plan": "pro"})"), path(Kind::BitmapPropertyIndex, {"plan"}), {1, 2, 3, 4}},
      {"bitmap or, fields sorted", filter_of(R"({"$or": [{"tier": 0}, {"plan": "pro"}]})"),
       path(Kind::BitmapPropertyIndex, {"plan", "tier"}), {1, 2, 3, 4, 6, 9, 12}},
      {"or with unindexed child", filter_of(R"({"$or": [{"tier": 0}, {"title": "x"}]})"),
       path(Kind::ColdPayloadScan), {}},
      {"bitmap terms", PayloadFilter::all_of({PayloadFilter::eq("plan", "pro"), filter_of(R"({"title": {"$startsWith": "p"}})")}),
       path(Kind::BitmapPropertyIndex, {"plan"}), {1, 2, 3, 4}},
      // a matches 3 nodes, b all 12: fewest first.
      {"intersection", filter_of(R"({"b": "z", "a": "x"})"), path(Kind::PropertyIndexIntersection, {"a", "b"}),
       {1, 2, 3}},
      {"eq on id", filter_of(R"({"id": 3})"), path(Kind::ColdPayloadScan), {}},
      {"ngram", PayloadFilter::text_match(FilterKind::Contains, "title", "planner"),
       path(Kind::NgramPropertyIndex, {"title"}), {5}},
      // Two characters form no gram: the step is skipped without an error.
      {"ngram too short", PayloadFilter::text_match(FilterKind::Contains, "title", "pl"), path(Kind::ColdPayloadScan),
       {}},
      {"and without children", PayloadFilter::all_of({}), path(Kind::ColdPayloadScan), {}},
      {"or without children", PayloadFilter::any_of({}), path(Kind::BitmapPropertyIndex), {}},
      {"time range", filter_of(R"({"when": {"$after": "2023-01-01T00:00:00Z"}})"), path(Kind::ColdPayloadScan), {}},
      {"starts with on ordered field", PayloadFilter::text_match(FilterKind::StartsWith, "age", "9"),
       path(Kind::ColdPayloadScan), {}},
      // An integer bound of 2^53 gives no range term: the ordered steps are skipped.
      {"huge integer bound", filter_of(R"({"age": {"$gt": 9007199254740992}})"), path(Kind::ColdPayloadScan), {}},
      {"gt with a float bound", PayloadFilter::compare(FilterKind::Gt, "age", 97.5), path(Kind::OrderedPropertyIndex, {"age"}),
       {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexCandidates got = choose(c.filter);
    EXPECT_EQ(got.access_path, c.path);
    // Empty ids alone are ambiguous: a scan has them, but so does an index lookup that found
    // nothing. The expected kind decides between a count of 12 with a live set to walk and a count
    // of 0 with a null scan_ids.
    const bool scan = c.path.kind == Kind::ColdPayloadScan;
    EXPECT_EQ(got.ids, c.ids);
    EXPECT_EQ(got.candidate_count, scan ? 12u : c.ids.size());
    EXPECT_EQ(got.scan_ids != nullptr, scan);
  }
}

TEST_F(ChooserTest, IntersectionOfThreeAndTen) {
  set().build_hash_index("a", store.node_source());
  set().build_hash_index("b", store.node_source());
  // a = x holds nodes 1, 2, 3; b = z holds ten nodes (not 3 and 12).
  store.update_payload(3, Json{{"a", "x"}, {"b", "w"}, {"zip", "z3"}});
  // Both updates come after the indexes are built, so the lookups below are right only if existing
  // indexes follow payload changes. Nodes 3 and 12 must leave the list of b = z.
  store.update_payload(12, Json{{"a", "y"}, {"b", "w"}});
  // The filter names b first, yet a must lead the path because it holds 3 nodes against 10. Node 3
  // has a = x but no longer b = z, which leaves 1 and 2.
  const IndexCandidates c = choose(filter_of(R"({"b": "z", "a": "x"})"));
  EXPECT_EQ(c.access_path, path(Kind::PropertyIndexIntersection, {"a", "b"}));
  EXPECT_EQ(c.ids, (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(c.candidate_count, 2u);
  // Ties in count (zip = z2 and a = x: three nodes each) go by field bytes,
  // whatever the written order.
  set().build_hash_index("zip", store.node_source());
  // Nodes 2, 6 and 10 share z2 and nodes 1, 2 and 3 share a = x, so counts cannot order the
  // fields. Both spellings must give the same path, with a before zip, and the one common node 2.
  for (const auto& filter : {filter_of(R"({"zip": "z2", "a": "x"})"), filter_of(R"({"a": "x", "zip": "z2"})")}) {
    const IndexCandidates tie = choose(filter);
    EXPECT_EQ(tie.access_path, path(Kind::PropertyIndexIntersection, {"a", "zip"}));
    EXPECT_EQ(tie.ids, (std::vector<NodeId>{2}));
  }
}

// s1 = 1, s2 = 2, t1 = 3, t2 = 4; edges s1-L->t1, s2-L->t1, s1-L->t2.
class MatchStartTest : public ::testing::Test {
 protected:
  MemTable<float> store{1};
  void SetUp() override {
    put_plain(store, 1, 8);
    // Node 5 has no edge, so it can never come from a label lookup; seeing it as the only
    // candidate shows that the filter on k chose the start.
    store.update_payload(5, Json{{"k", "one"}});
    store.add_edge(1, 3, "L", 1.0f, nullptr);
    store.add_edge(2, 3, "L", 1.0f, nullptr);
    store.add_edge(1, 4, "L", 1.0f, nullptr);
  }
  MatchPlan plan(const PathPattern& p, bool optional = false) { return plan_match_candidates(p, store, optional); }
};

// The direction decides which end of an L edge the start may be: sources 1 and 2, targets 3 and 4,
// or the union of both. Node 1 has two outgoing L edges and node 3 two incoming ones, yet each is
// listed once. Several labels are alternatives, so adding M, which no edge carries, takes nothing
// away.
TEST_F(MatchStartTest, LabelPushdownInThreeDirections) {
  struct Case {
    std::vector<std::string> labels;
    TraversalDirection direction;
    std::vector<NodeId> ids;
  };
  const std::vector<Case> cases = {
      {{"L"}, TraversalDirection::Outgoing, {1, 2}},
      {{"L"}, TraversalDirection::Incoming, {3, 4}},
      {{"L"}, TraversalDirection::Both, {1, 2, 3, 4}},
      {{"L", "M"}, TraversalDirection::Outgoing, {1, 2}},
      {{"M"}, TraversalDirection::Outgoing, {}},
  };
  for (const Case& c : cases) {
    const MatchPlan p = plan(path_of({node("a"), node("b")}, {edge(c.labels, c.direction)}));
    // The path names the requested labels, including M, even though no edge has it.
    EXPECT_EQ(p.candidates.access_path, path(Kind::EdgeLabelIndex, c.labels));
    EXPECT_EQ(p.candidates.ids, c.ids);
    EXPECT_EQ(p.candidates.candidate_count, c.ids.size());
    // For M alone the ids are empty, and the null pointer is what says that no node qualifies
    // rather than that all should be scanned.
    EXPECT_EQ(p.candidates.scan_ids, nullptr);
    EXPECT_FALSE(p.reversed);
  }
}

// The label lookup may narrow the start only if a match needs at least one edge. With a minimum of
// 0, node 5 matches without any edge, and starting from the L sources 1 and 2 would lose it.
TEST_F(MatchStartTest, HopRangesAndScans) {
  // A first edge with a hop range of minimum 1 keeps the pushdown.
  MatchPlan p = plan(path_of({node("a"), node("b")}, {edge({"L"}, TraversalDirection::Outgoing, HopRange{1, 3})}));
  EXPECT_EQ(p.candidates.access_path, path(Kind::EdgeLabelIndex, {"L"}));
  // Minimum 0 lets the start bind alone, whatever its edges: every node.
  p = plan(path_of({node("a"), node("b")}, {edge({"L"}, TraversalDirection::Outgoing, HopRange{0, 3})}));
  EXPECT_EQ(p.candidates.access_path, path(Kind::FullNodeScan));
  EXPECT_EQ(walk(p.candidates).size(), 8u);
  // A single node, or a first edge without labels: full_node_scan over the live count.
  for (const PathPattern& pattern : {path_of({node("a")}), path_of({node("a"), node("b")}, {edge({})})}) {
    p = plan(pattern);
    EXPECT_EQ(p.candidates.access_path, path(Kind::FullNodeScan));
    EXPECT_EQ(p.candidates.candidate_count, 8u);
    EXPECT_EQ(p.candidates.scan_ids, &store.live_ids());
    EXPECT_FALSE(p.reversed);
  }
}

// An id equality fixes the start to at most one node, whatever other terms stand beside it. The
// second filter adds a term on k and still expects the same path, ids and count.
TEST_F(MatchStartTest, IdShortcut) {
  for (const PayloadFilter& f : {filter_of(R"({"id": 7})"), filter_of(R"({"id": 7, "k": "x"})")}) {
    MatchPlan p = plan(path_of({node("a", f)}));
    AccessPath pk = path(Kind::PrimaryKey);
    pk.id = 7;
    EXPECT_EQ(p.candidates.access_path, pk);
    EXPECT_EQ(p.candidates.ids, (std::vector<NodeId>{7}));
    EXPECT_EQ(p.candidates.candidate_count, 1u);
    // OPTIONAL MATCH has no id shortcut: the index chooser (here a scan).
    p = plan(path_of({node("a", f)}), true);
    EXPECT_EQ(p.candidates.access_path, path(Kind::ColdPayloadScan));
  }
  // An id that no node has keeps the primary key path with zero candidates; it must not fall back
  // to a scan.
  MatchPlan missing = plan(path_of({node("a", filter_of(R"({"id": 70})"))}));
  EXPECT_EQ(missing.candidates.access_path.kind, Kind::PrimaryKey);
  EXPECT_TRUE(missing.candidates.ids.empty());
  EXPECT_EQ(missing.candidates.candidate_count, 0u);
}

// The planner weighs the written start against the start at the other end. The lower estimate
// wins, then the lower order key, and a full tie keeps the pattern as written.
TEST_F(MatchStartTest, ReversalByEstimateAndByRank) {
  store.property_indexes().build_hash_index("k", store.node_source());
  // b's filter is served by an index holding one node, L has two sources: reversed.
  const PathPattern written = path_of({node("a"), node("b", filter_of(R"({"k": "one"})"))}, {edge({"L"})});
  MatchPlan p = plan(written);
  EXPECT_TRUE(p.reversed);
  // The returned pattern has to be turned round together with the candidates, since they bind its
  // first node. Returning the written pattern with the candidates of b would bind node 5 to a.
  EXPECT_EQ(p.pattern, reverse_path_pattern(written));
  EXPECT_EQ(p.pattern.nodes[0].variable, "b");
  EXPECT_EQ(p.pattern.edges[0].direction, TraversalDirection::Incoming);
  EXPECT_EQ(p.candidates.access_path, path(Kind::PropertyIndex, {"k"}));
  EXPECT_EQ(p.candidates.ids, (std::vector<NodeId>{5}));
  // Reversing twice must restore the written pattern, so no label, filter or variable may get lost
  // on the way.
  EXPECT_EQ(reverse_path_pattern(p.pattern), written);

  // Unlabelled edge, end filter without index: full_node_scan against
  // cold_payload_scan at equal estimates; the rank decides (8 before 9).
  const PathPattern unlabelled = path_of({node("a"), node("b", filter_of(R"({"z": 1})"))}, {edge({})});
  p = plan(unlabelled);
  EXPECT_TRUE(p.reversed);
  EXPECT_EQ(p.candidates.access_path, path(Kind::ColdPayloadScan));
  EXPECT_EQ(p.candidates.candidate_count, 8u);

  // Equal estimates and equal keys keep the written direction.
  p = plan(path_of({node("a", filter_of(R"({"z": 1})")), node("b", filter_of(R"({"z": 2})"))}, {edge({})}));
  EXPECT_FALSE(p.reversed);
  // Never reversed: a hop range anywhere, an end without filter, OPTIONAL MATCH.
  const PathPattern hop = path_of({node("a"), node("b", filter_of(R"({"k": "one"})"))},
                                  {edge({"L"}, TraversalDirection::Outgoing, HopRange{1, 1})});
  // The range 1 to 1 spans exactly one edge, just like a plain edge, yet its presence alone rules
  // out reversal.
  EXPECT_FALSE(plan(hop).reversed);
  EXPECT_FALSE(plan(path_of({node("a", filter_of(R"({"k": "one"})")), node("b")}, {edge({})})).reversed);
  // This is the pattern that was reversed above, with the optional flag as the only difference.
  EXPECT_FALSE(plan(written, true).reversed);
  // The optional flag also turns off the label lookup: the start a has no filter, so all nodes are
  // scanned although the edge is labelled L.
  EXPECT_EQ(plan(written, true).candidates.access_path, path(Kind::FullNodeScan));
}

// The same starts from statements the parser builds.
TEST_F(MatchStartTest, ParsedStatements) {
  store.property_indexes().build_hash_index("k", store.node_source());
  // ASSERT macros need a function returning void, so the lambda records the failure with EXPECT
  // and returns a default entry instead of reading an empty optional. The entry is returned by
  // value and so outlives the parse result.
  auto entry_of = [](const char* text) {
    ParseResult<QueryStatement> parsed = parse_zql(text);
    EXPECT_TRUE(parsed.value.has_value()) << text;
    return parsed.value ? parsed.value->entry : QueryEntry{};
  };
  struct Case {
    const char* text;
    AccessPath path;
    std::vector<NodeId> ids;
    bool reversed;
  };
  // The first case starts at b because one node with k = 'one' beats two L sources. The third
  // differs only by its hop range, which blocks the reversal and leaves sources 1 and 2. The last
  // shows that an optional start with a filter still uses the hash index.
  const std::vector<Case> cases = {
      {"MATCH (a)-[:L]->(b {k: 'one'}) RETURN a", path(Kind::PropertyIndex, {"k"}), {5}, true},
      {"MATCH (a)<-[:L]-(b) RETURN a", path(Kind::EdgeLabelIndex, {"L"}), {3, 4}, false},
      {"MATCH (a)-[:L*1..2]->(b {k: 'one'}) RETURN a", path(Kind::EdgeLabelIndex, {"L"}), {1, 2}, false},
      {"MATCH (a {id: 2})-[:L]->(b) RETURN a", [] {
         AccessPath p = path(Kind::PrimaryKey);
         p.id = 2;
         return p;
       }(), {2}, false},
      {"OPTIONAL MATCH (a {k: 'one'})-[:L]->(b) RETURN a", path(Kind::PropertyIndex, {"k"}), {5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Keep the entry in a named variable: pattern points into it until the end of the loop body.
    const QueryEntry entry = entry_of(c.text);
    const PathPattern* pattern = nullptr;
    bool optional = false;
    if (const auto* m = std::get_if<QueryEntry::Match>(&entry.node)) pattern = &m->pattern;
    if (const auto* m = std::get_if<QueryEntry::OptionalMatch>(&entry.node)) {
      pattern = &m->pattern;
      optional = true;
    }
    ASSERT_NE(pattern, nullptr);
    const MatchPlan p = plan(*pattern, optional);
    EXPECT_EQ(p.candidates.access_path, c.path);
    EXPECT_EQ(p.candidates.ids, c.ids);
    EXPECT_EQ(p.reversed, c.reversed);
  }
  const QueryEntry find = entry_of("FIND {k: 'one'} RETURN *");
  const IndexCandidates c = candidate_ids_from_indexes(std::get<QueryEntry::Find>(find.node).filter, store);
  EXPECT_EQ(c.access_path, path(Kind::PropertyIndex, {"k"}));
  EXPECT_EQ(c.ids, (std::vector<NodeId>{5}));
}

// An override replaces the planner's own choice, so each case forces a start that it would not
// pick by itself.
TEST_F(MatchStartTest, ForcedStarts) {
  store.property_indexes().build_hash_index("k", store.node_source());
  const PathPattern written = path_of({node("a"), node("b", filter_of(R"({"k": "one"})"))}, {edge({"L"})});
  // Left alone, the planner reverses this pattern to start at node 5; forcing forward brings back
  // the L sources.
  MatchPlan p = plan_match_candidates(written, store, false, StartPathOverride::Forward);
  EXPECT_FALSE(p.reversed);
  EXPECT_EQ(p.candidates.ids, (std::vector<NodeId>{1, 2}));
  // The end b has no filter, which normally rules out reversal. Forced, the start becomes b and
  // its candidates are the L targets 3 and 4.
  p = plan_match_candidates(path_of({node("a"), node("b")}, {edge({"L"})}), store, false, StartPathOverride::Reversed);
  EXPECT_TRUE(p.reversed);
  EXPECT_EQ(p.candidates.ids, (std::vector<NodeId>{3, 4}));
  // Scan passes over both the label lookup and the index on k.
  p = plan_match_candidates(written, store, false, StartPathOverride::Scan);
  EXPECT_EQ(p.candidates.access_path, path(Kind::FullNodeScan));
  EXPECT_EQ(walk(p.candidates).size(), 8u);
  EXPECT_EQ(plan_find_candidates(filter_of(R"({"k": "one"})"), store, StartPathOverride::Scan).access_path,
            path(Kind::ColdPayloadScan));
}

// A read-only handle keeps its edges in the graph-block sidecar: a label
// found only there still pushes down; one in the label directory is served
// from the directory alone.
TEST(MatchStartSidecarTest, LabelOnlyInTheSidecar) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zql_plan_sidecar_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string main = (dir / "db.zdb").string();
  // Both stores are filled by the same steps, so the blocks written from the first describe the
  // graph of the second.
  auto fill = [](MemTable<float>& s) {
    put_plain(s, 1, 4);
    s.add_edge(1, 3, "L", 1.0f, nullptr);
    s.add_edge(2, 3, "L", 1.0f, nullptr);
    s.add_edge(1, 4, "L", 1.0f, nullptr);
  };
  MemTable<float> original(1);
  fill(original);
  write_graph_block_sidecar(original, main);
  MemTable<float> viewed(1);
  fill(viewed);
  viewed.attach_graph_blocks(main);
  ASSERT_NE(viewed.graph_blocks(), nullptr);
  // A precondition of the test: with L still in the directory, the lookup below could succeed
  // without reading the sidecar.
  ASSERT_TRUE(viewed.label_directory().empty());
  const PathPattern p = path_of({node("a"), node("b")}, {edge({"L"}, TraversalDirection::Incoming)});
  EXPECT_EQ(plan_match_candidates(p, viewed, false).candidates.ids, (std::vector<NodeId>{3, 4}));
  // The new edge puts L into the label directory. From then on the expected start is its target 2
  // alone, without 3 and 4 from the blocks.
  viewed.add_edge(4, 2, "L", 1.0f, nullptr);
  EXPECT_EQ(plan_match_candidates(p, viewed, false).candidates.ids, (std::vector<NodeId>{2}));
  std::filesystem::remove_all(dir);
}

// Keys compare by rank first and by text only within one rank, so the text matters just between
// paths of the same kind.
TEST(AccessPathOrderKeyTest, RanksAndTexts) {
  AccessPath pk = path(Kind::PrimaryKey);
  pk.id = 42;
  EXPECT_EQ(access_path_order_key(pk), (std::pair<uint8_t, std::string>{0, "42"}));
  EXPECT_EQ(access_path_order_key(path(Kind::OrderedPropertyIndex, {"age"}, true)),
            (std::pair<uint8_t, std::string>{2, "age:true"}));
  // The fields are joined by a zero byte, so the expected string needs its explicit length of 3;
  // built from the bare literal it would end after a.
  EXPECT_EQ(access_path_order_key(path(Kind::CompositePropertyIndex, {"a", "b"})),
            (std::pair<uint8_t, std::string>{3, std::string("a\0b", 3)}));
  EXPECT_EQ(access_path_order_key(path(Kind::EdgeLabelIndex, {"x"})), (std::pair<uint8_t, std::string>{7, "x"}));
  EXPECT_EQ(access_path_order_key(path(Kind::FullNodeScan)), (std::pair<uint8_t, std::string>{9, ""}));
  // A proper prefix sorts first; bytes compare unsigned.
  EXPECT_LT(access_path_order_key(path(Kind::EdgeLabelIndex, {"a"})),
            access_path_order_key(path(Kind::EdgeLabelIndex, {"a", "b"})));
  // The byte c3 is 195 and z is 122, so z comes first. Compared as signed chars, c3 would be -61
  // and the order would flip.
  EXPECT_LT(access_path_order_key(path(Kind::PropertyIndex, {"z"})),
            access_path_order_key(path(Kind::PropertyIndex, {"\xc3\xa9"})));
}

}  // namespace
}  // namespace zorvanedb::zql
