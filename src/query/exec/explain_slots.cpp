#include "query/exec/explain_slots.hpp"

#include <utility>

namespace zorvanedb::zql {

namespace {

Json::object_t& object_of(Json& slot) {
  if (!slot.is_object()) slot = Json::object();
  return slot.get_ref<Json::object_t&>();
}

Json::array_t& array_of(Json& slot) {
  if (!slot.is_array()) slot = Json::array();
  return slot.get_ref<Json::array_t&>();
}

}  // namespace

ObjectWriter::ObjectWriter(Json& slot, size_t expected) : members_(object_of(slot)) { members_.reserve(expected); }

Json& ObjectWriter::member(std::string_view key) {
  if (written_ == members_.size()) {
    // Every member so far is written, in ascending order: the key appends.
    ++written_;
    return members_.try_emplace(key).first->second;
  }
  const auto at = members_.begin() + static_cast<std::ptrdiff_t>(written_);
  if (at->first != key) {
    // The same key further on (a report of another shape came before) is
    // moved here with its value; otherwise the member here takes the key.
    for (auto later = at + 1; later != members_.end(); ++later) {
      if (later->first == key) {
        std::swap(*at, *later);
        break;
      }
    }
    if (at->first != key) at->first.assign(key);
  }
  ++written_;
  return at->second;
}

void ObjectWriter::finish() {
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(written_), members_.end());
}

ArrayWriter::ArrayWriter(Json& slot, size_t expected) : items_(array_of(slot)) { items_.reserve(expected); }

Json& ArrayWriter::next() {
  if (written_ == items_.size()) items_.emplace_back();
  return items_[written_++];
}

void ArrayWriter::finish() {
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(written_), items_.end());
}

}  // namespace zorvanedb::zql
