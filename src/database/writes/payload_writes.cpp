// The payload writes of one node: replace, operator patch and the
// compare-and-set of one member. Each logs one UpdatePayload record holding
// the whole new payload text, so replay never needs the old value; every
// check the store could refuse (nesting, size, UTF-8) runs before the
// append.
#include "database/writes/payload_patch.hpp"
#include "database/writes/single_write.hpp"
#include "storage/wal/wal_format.hpp"

namespace zorvanedb {

namespace {

void refuse_too_deep(bool converted_too_deep, const Json& value) {
  if (converted_too_deep || json_depth(value) > kMaxJsonDepth) {
    throw DatabaseError::invalid_input(kJsonTooDeepMessage);
  }
}

}  // namespace

template <typename T>
void Database<T>::update_payload(NodeId id, PayloadArg payload) {
  SingleWriteSpec spec{"update_payload", &payload, kPayloadWriteOverheadBytes, false};
  write_one(
      spec,
      [&](const MemTable<T>& store) {
        store.check_node_exists(id);
        store.property_indexes().check_payload_write(id, payload.value);
      },
      [&](std::string text) { return WalEntry<T>(wal::UpdatePayload{id, std::move(text)}); },
      [&](MemTable<T>& store) { store.update_payload(id, std::move(payload.value)); });
}

template <typename T>
void Database<T>::patch_payload(NodeId id, PayloadArg patch) {
  Json edited;
  std::string text;
  SingleWriteSpec spec{"patch_payload", nullptr, std::nullopt, false};
  // The edit is computed under the store write lock, from the payload the
  // node holds at that moment, so no other write can come between the read
  // and the replacement.
  write_one(
      spec,
      [&](const MemTable<T>& store) {
        const PayloadRef current = store.payloads().get(id);
        if (!current) throw DatabaseError(err::NodeNotFound{id});
        if (!current->is_object()) throw DatabaseError::invalid_input(kPayloadNotObject);
        if (!patch.value.is_object()) throw DatabaseError::invalid_input(kPatchNotObject);
        if (!patch_has_operator(patch.value)) {
          throw DatabaseError(err::ApiRemoved{kPatchPlainFormRemoved, kPatchPlainFormReplacement});
        }
        edited = *current;  // the stored (and cached) value is shared: edit a copy
        apply_patch_operators(edited, patch.value);
        refuse_too_deep(patch.too_deep, edited);
        text = payload_text_checked(edited);
        store.property_indexes().check_payload_write(id, edited);
      },
      [&](std::string) { return WalEntry<T>(wal::UpdatePayload{id, std::move(text)}); },
      [&](MemTable<T>& store) { store.update_payload(id, std::move(edited)); });
}

template <typename T>
void Database<T>::compare_and_set_payload_field(NodeId id, std::string_view field, const PayloadArg& expected,
                                                 PayloadArg replacement) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"compare_and_set_payload_field"});
  if (field.empty()) throw DatabaseError::invalid_input(kEmptyConditionalField);
  // Measured on the replacement alone, and before the gate.
  if (memory_limit_bytes() != 0) {
    check_memory_precheck(saturating_add(json_dump(replacement.value).size(), kPayloadWriteOverheadBytes));
  }

  const std::string key(field);
  Json updated;
  std::string text;
  SingleWriteSpec spec{"compare_and_set_payload_field", nullptr, std::nullopt, false};
  // The comparison and the write share one hold of the store write lock.
  write_one(
      spec,
      [&](const MemTable<T>& store) {
        store.check_node_exists(id);
        const PayloadRef current = store.payloads().get(id);
        if (!current) throw DatabaseError(err::NodeNotFound{id});
        if (!current->is_object()) throw DatabaseError(err::ConditionalUpdateMismatch{id});
        const auto member = current->find(key);
        // A value nested too deeply to convert cannot equal a stored member.
        if (member == current->end() || expected.too_deep || !json_strict_equal(*member, expected.value)) {
          throw DatabaseError(err::ConditionalUpdateMismatch{id});
        }
        updated = *current;
        updated[key] = std::move(replacement.value);
        refuse_too_deep(replacement.too_deep, updated);
        text = payload_text_checked(updated);
        store.property_indexes().check_payload_write(id, updated);
      },
      [&](std::string) { return WalEntry<T>(wal::UpdatePayload{id, std::move(text)}); },
      [&](MemTable<T>& store) { store.update_payload(id, std::move(updated)); });
}

#define ZORVANEDB_INSTANTIATE_PAYLOAD_WRITES(T)                                  \
  template void Database<T>::update_payload(NodeId, PayloadArg);                 \
  template void Database<T>::patch_payload(NodeId, PayloadArg);                  \
  template void Database<T>::compare_and_set_payload_field(NodeId, std::string_view, const PayloadArg&, PayloadArg);

ZORVANEDB_INSTANTIATE_PAYLOAD_WRITES(float)
ZORVANEDB_INSTANTIATE_PAYLOAD_WRITES(F16)
ZORVANEDB_INSTANTIATE_PAYLOAD_WRITES(uint64_t)

#undef ZORVANEDB_INSTANTIATE_PAYLOAD_WRITES

}  // namespace zorvanedb
