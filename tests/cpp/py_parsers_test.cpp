// Shared argument parsers: accepted texts and the exact refusals.
#include "bindings/python/parsers.hpp"
#include "py_embed.hpp"

namespace zorvanedb {
namespace {

// Registered during static initialisation, before gtest starts running tests. gtest takes
// ownership of the environment, so nothing here may delete it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::PythonEnvironment);

TEST(PyParsers, SyncMode) {
  EXPECT_EQ(py::parse_sync_mode("full"), SyncMode::Full);
  EXPECT_EQ(py::parse_sync_mode("normal"), SyncMode::Normal);
  EXPECT_EQ(py::parse_sync_mode("off"), SyncMode::Off);
  // Matching is exact: a capital, a leading space or empty text is refused, and the message quotes
  // the input unchanged.
  for (const char* bad : {"Full", " full", "", "sync"}) {
    EXPECT_THROW(py::parse_sync_mode(bad), py::PyErrSet) << bad;
    EXPECT_EQ(test::take_error(), std::string("ValueError: 不支持的同步模式 (Unsupported sync_mode): '") + bad +
                                      "'。请使用 'full', 'normal' 或 'off'");
  }
}

TEST(PyParsers, EdgeDirection) {
  const std::pair<const char*, uint8_t> accepted[] = {
      {"out", 0}, {"outgoing", 0}, {"in", 1}, {"incoming", 1}, {"both", 2}};
  for (const auto& [text, code] : accepted) EXPECT_EQ(py::parse_edge_direction(text), code) << text;
  // Near misses are refused too. Unlike the sync mode message, this one is fixed and does not
  // repeat the input.
  for (const char* bad : {"Out", "inbound", "BOTH", ""}) {
    EXPECT_THROW(py::parse_edge_direction(bad), py::PyErrSet) << bad;
    EXPECT_EQ(test::take_error(), "ValueError: edge_direction 必须是 out / in / both");
  }
}

}  // namespace
}  // namespace zorvanedb
