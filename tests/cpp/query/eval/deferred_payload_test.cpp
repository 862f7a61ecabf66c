// A deferred payload gives what json_parse of its text gives: members read
// from the text at construction, any other member and the whole value
// parsed on first use, once, at one address for every reader and thread.
#include "query/eval/deferred_payload.hpp"

#include "query/eval/node_view.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorvanedb::zql {
namespace {

const Json* parsed_member(const Json& whole, const std::string& field) {
  if (!whole.is_object()) return nullptr;
  const auto it = whole.find(field);
  return it == whole.end() ? nullptr : &*it;
}

TEST(DeferredPayload, MembersAndWholeEqualTheParsedValue) {
  const std::vector<std::string> texts = {
      R"({"a": 1, "b": "x", "a": 2.5})",                        // the later key wins
      R"({"\u0061": "esc\"aped\u00e9", "b": [1, {"c": null}]})",  // escaped key, nested value
      R"( {"a": 18446744073709551616, "b": 18446744073709551615, "c": -0.0} )",
      R"({"a": 9223372036854775807, "b": -9223372036854775808, "c": 1e308, "d": 1E-300})",
      R"({"b": {"a": 1}})",  // a nested "a" is no top-level member
      R"({})",
      R"([1, 2, {"a": 3}])",
      R"("a")",
      R"(null)",
      R"(17)",
  };
  const auto fields = std::make_shared<const DeferredPayload::Fields>(DeferredPayload::Fields{"a", "c"});
  for (const std::string& text : texts) {
    const Json want = json_parse(text).value;
    DeferredPayload deferred(text, fields);
    for (const std::string field : {"a", "c"}) {
      const Json* got = deferred.member(field);
      const Json* expected = parsed_member(want, field);
      ASSERT_EQ(got == nullptr, expected == nullptr) << text << " " << field;
      if (got) {
        EXPECT_EQ(json_dump(*got), json_dump(*expected)) << text << " " << field;
      }
    }
    EXPECT_FALSE(deferred.parsed()) << text;  // named members parse nothing
    const Json* other = deferred.member("b");  // not named: read from the whole value
    EXPECT_TRUE(deferred.parsed()) << text;
    const Json* expected = parsed_member(want, "b");
    ASSERT_EQ(other == nullptr, expected == nullptr) << text;
    if (other) {
      EXPECT_EQ(json_dump(*other), json_dump(*expected)) << text;
    }
    EXPECT_EQ(json_dump(deferred.whole()), json_dump(want)) << text;
    EXPECT_EQ(&deferred.whole(), &deferred.whole()) << text;
  }
}

// A deferred view reads as a parsed view of the same text, copies share the
// one parse, and the text is its own (the caller's buffer may go).
TEST(DeferredPayload, ViewsReadLikeParsedViews) {
  const auto fields = std::make_shared<const DeferredPayload::Fields>(DeferredPayload::Fields{"k"});
  std::string text = R"({"k": "v", "z": [1]})";
  NodeView lazy{4, nullptr, 2, std::make_shared<const DeferredPayload>(text, fields)};
  const NodeView eager{4, std::make_shared<const Json>(json_parse(text).value), 2};
  text.assign(text.size(), 'x');
  const NodeView copy = clone_node_view(lazy);
  EXPECT_EQ(json_dump(*lazy.member("k")), "\"v\"");
  EXPECT_EQ(lazy.member("gone"), nullptr);
  EXPECT_EQ(json_dump(copy.payload_json()), json_dump(eager.payload_json()));
  EXPECT_EQ(&copy.payload_json(), &lazy.payload_json());
  EXPECT_EQ(json_dump(*lazy.member("z")), json_dump(*eager.member("z")));
  EXPECT_EQ(eager.member("gone"), nullptr);
  EXPECT_TRUE(NodeView{}.member("k") == nullptr);
}

// Readers on several threads racing for the first whole read all get the
// one kept value.
TEST(DeferredPayload, ConcurrentFirstReadsShareOneValue) {
  const auto fields = std::make_shared<const DeferredPayload::Fields>();
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\": [" + std::to_string(i) + "]";
  text += "}";
  const std::string want = json_dump(json_parse(text).value);
  for (int round = 0; round < 20; ++round) {
    const DeferredPayload deferred(text, fields);
    constexpr int kThreads = 6;
    std::vector<const Json*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { seen[t] = &deferred.whole(); });
    for (std::thread& t : threads) t.join();
    for (const Json* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(json_dump(*seen[0]), want);
  }
}

}  // namespace
}  // namespace zorvanedb::zql
