// Capacity reservation and the memory estimate of the store.
#include "storage/memtable/memtable.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::message_of;

// Pins down the bytes a reservation asks for, the room it leaves for later inserts, the refusal of
// impossible requests, and what the memory estimate adds up. Each typed test runs for three
// element types, so expected sizes are written with E, the element size, instead of fixed numbers.
template <typename T>
class MemTableCapacityTest : public ::testing::Test {
 protected:
  static constexpr uint64_t E = sizeof(T);
};

using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(MemTableCapacityTest, ElementTypes);

const std::string kFailed = "容量预留失败 (Capacity allocation failed): ";

TYPED_TEST(MemTableCapacityTest, BytesNeededForAFreshStore) {
  MemTable<TypeParam> s(4);
  EXPECT_EQ(s.reserve_bytes_needed(0), 0u);
  // 10 x 4 elements, 10 x 96 (node table), 10 x 64 (id map), 10 x 16 (slots).
  EXPECT_EQ(s.reserve_bytes_needed(10), 10 * 4 * this->E + 960 + 640 + 160);
}

TYPED_TEST(MemTableCapacityTest, OverflowsNameTheirGroupInOrder) {
  const uint64_t E = this->E;
  struct Case {
    uint64_t dim;
    uint64_t additional;
    std::string group;
  };
  // In the first case 8 x 2^62 passes 2^64 before the element size matters; in the second 2^58
  // vectors of at most 8 bytes fit, but 2^58 x 96 does not. In the last, at the per-node sizes of
  // the fresh-store test, each product fits and only the sum overflows: 2^63 + 2^56 x (96 + 64).
  const Case cases[] = {
      {8, uint64_t{1} << 62, "向量增量层"},
      {1, uint64_t{1} << 58, "Payload 映射"},
      {1, (uint64_t{1} << 57) + 1, "ID 映射"},
      {128 / E, uint64_t{1} << 56, "核心容器"},
  };
  for (const Case& c : cases) {
    MemTable<TypeParam> s(c.dim);
    EXPECT_EQ(message_of([&] { s.reserve_bytes_needed(c.additional); }), kFailed + c.group + "容量计算溢出")
        << c.group;
  }
}

TYPED_TEST(MemTableCapacityTest, ReservationMakesRoomOnce) {
  MemTable<TypeParam> s(4);
  s.reserve_capacity(0);
  EXPECT_EQ(s.vec_pool().delta_capacity(), 0u);
  // Reserving 0 allocated nothing, so one node still costs the full price, for float 16 + 96 + 64
  // + 16 = 192 bytes.
  EXPECT_EQ(s.reserve_bytes_needed(1), 4 * this->E + 96 + 64 + 16);

  s.reserve_capacity(100);
  EXPECT_EQ(s.reserve_bytes_needed(100), 0u);
  const uint64_t delta_cap = s.vec_pool().delta_capacity();
  const uint64_t dir_cap = s.payloads().directory_capacity();
  for (NodeId id = 1; id <= 100; ++id) {
    s.insert_node(id, std::vector<TypeParam>(4), Json::object());
  }
  EXPECT_EQ(s.vec_pool().delta_capacity(), delta_cap);
  EXPECT_EQ(s.payloads().directory_capacity(), dir_cap);
  EXPECT_EQ(s.reserve_bytes_needed(0), 0u);
  // The 100 inserts used up the reserved room, so one more node needs growth.
  EXPECT_GT(s.reserve_bytes_needed(1), 0u);
}

TYPED_TEST(MemTableCapacityTest, RefusedReservations) {
  MemTable<TypeParam> huge_dim(uint64_t{1} << 40);
  EXPECT_EQ(message_of([&] { huge_dim.reserve_capacity(uint64_t{1} << 30); }), kFailed + "向量容量计算溢出");

  // Far beyond any machine's memory: refused up front instead of letting the
  // process be killed later.
  MemTable<TypeParam> s(1024);
  // 1024 x 2^40 = 2^50 elements fits in 64 bits, so this request passes the overflow checks and
  // fails on its size. Only the start of the message is compared.
  const std::string got = message_of([&] { s.reserve_capacity(uint64_t{1} << 40); });
  EXPECT_EQ(got.rfind(kFailed + "向量增量层预留失败: ", 0), 0u) << got;
  EXPECT_EQ(s.vec_pool().delta_capacity(), 0u);
}

TYPED_TEST(MemTableCapacityTest, EstimateOfVectorsSlotsAndPayloads) {
  MemTable<TypeParam> s(4);
  EXPECT_EQ(s.estimated_memory_bytes(), 0u);
  s.insert_node(1, std::vector<TypeParam>(4), Json::object());
  s.insert_node(2, std::vector<TypeParam>(4), Json::object());
  const uint64_t payload = s.payloads().stats().directory_bytes + s.payloads().stats().inline_bytes +
                           s.payloads().stats().cached_bytes;
  const uint64_t base = payload + 2 * 4 * this->E + 2 * 8 + 2 * 16;
  EXPECT_EQ(s.estimated_memory_bytes(), base);
  s.vec_pool().flatten();  // the flat copy counts too
  EXPECT_EQ(s.estimated_memory_bytes(), base + 2 * 4 * this->E);
}

}  // namespace
}  // namespace zorvanedb
