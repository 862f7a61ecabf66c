// Edge writes: link and unlink on the single-write path, and the edge
// update that rewrites an existing edge through the one-record commit of
// upsert_edge. Labels are bounded by kMaxEdgeLabelBytes and metadata texts
// by kMaxEdgeMetadataBytes on every path, before anything is logged.
#include "database/hook_depth.hpp"
#include "database/writes/single_write.hpp"
#include "storage/wal/wal_format.hpp"

namespace zorvanedb {

std::string edge_metadata_text_checked(const Json& metadata) {
  std::string text = json_dump(metadata);
  if (text.size() > kMaxEdgeMetadataBytes) throw DatabaseError::invalid_input(kEdgeMetadataTooLarge);
  check_utf8_text(text);
  return text;
}

template <typename T>
void Database<T>::link(NodeId src, NodeId dst, std::string_view label, float weight) {
  SingleWriteSpec spec{"link", nullptr, saturating_add(label.size(), kLinkOverheadBytes), false};
  write_one(
      spec,
      [&](const MemTable<T>& store) {
        store.check_add_edge(src, dst, label, weight, Json());
        check_utf8_text(label);
      },
      [&](std::string) { return WalEntry<T>(wal::Link{src, dst, std::string(label), weight, "null"}); },
      [&](MemTable<T>& store) { store.add_edge(src, dst, std::string(label), weight, Json()); });
}

template <typename T>
void Database<T>::unlink(NodeId src, NodeId dst, std::optional<std::string_view> label) {
  SingleWriteSpec spec{label ? "unlink_label" : "unlink", nullptr, std::nullopt, false};
  // The target is not looked at: an unlink that matches nothing is still a
  // logged write.
  write_one(
      spec,
      [&](const MemTable<T>& store) {
        store.check_node_exists(src);
        if (label) check_utf8_text(*label);
      },
      [&](std::string) {
        return label ? WalEntry<T>(wal::UnlinkLabel{src, dst, std::string(*label)})
                     : WalEntry<T>(wal::Unlink{src, dst});
      },
      [&](MemTable<T>& store) {
        if (label) {
          store.remove_edge_label(src, dst, *label);
        } else {
          store.remove_edges_between(src, dst);
        }
      });
}

template <typename T>
void Database<T>::upsert_edge_arg(NodeId src, NodeId dst, std::string_view label, float weight,
                                  PayloadArg metadata) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"upsert_edge"});
  // A value cut short by the conversion would pass the commit's own depth
  // test, so the flag is honoured here, after the refusals every write makes
  // first: a closed database, then a write from inside a search hook.
  if (metadata.too_deep) {
    {
      OperationGuard guard = gate_->begin();
      refuse_inside_search_hook();
    }
    throw DatabaseError::invalid_input(kJsonTooDeepMessage);
  }
  upsert_edge(src, dst, label, weight, std::move(metadata.value));
}

template <typename T>
void Database<T>::update_edge(NodeId src, NodeId dst, std::string_view label, std::optional<float> weight,
                              std::optional<PayloadArg> metadata) {
  // The lookup and the commit are two critical sections; callers that hold
  // the Python interpreter lock keep other writes of the process out.
  std::optional<EdgeRecord> current = get_edge(src, dst, label);
  if (!current) throw DatabaseError::invalid_input(kEdgeNotFound);
  const float new_weight = weight.value_or(current->weight);
  if (metadata) {
    upsert_edge_arg(src, dst, label, new_weight, std::move(*metadata));
  } else {
    upsert_edge(src, dst, label, new_weight, std::move(current->metadata));
  }
}

#define ZORVANEDB_INSTANTIATE_EDGE_WRITES(T)                                                        \
  template void Database<T>::link(NodeId, NodeId, std::string_view, float);                         \
  template void Database<T>::unlink(NodeId, NodeId, std::optional<std::string_view>);               \
  template void Database<T>::upsert_edge_arg(NodeId, NodeId, std::string_view, float, PayloadArg);  \
  template void Database<T>::update_edge(NodeId, NodeId, std::string_view, std::optional<float>,    \
                                         std::optional<PayloadArg>);

ZORVANEDB_INSTANTIATE_EDGE_WRITES(float)
ZORVANEDB_INSTANTIATE_EDGE_WRITES(F16)
ZORVANEDB_INSTANTIATE_EDGE_WRITES(uint64_t)

#undef ZORVANEDB_INSTANTIATE_EDGE_WRITES

}  // namespace zorvanedb
