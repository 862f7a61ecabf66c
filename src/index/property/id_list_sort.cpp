#include "index/property/id_list_sort.hpp"

#include "common/radix_sort.hpp"

namespace zorvanedb {

void id_list_sort(IdList& ids) {
  // Equal ids are equal values, so the stable radix sort gives exactly the
  // list a comparison sort gives.
  IdList spare;
  radix_sort_by_key(ids, spare, [](NodeId id) { return static_cast<uint64_t>(id); });
}

}  // namespace zorvanedb
