/*
 * Extracts a few named members from a stored JSON text at construction and leaves the full parse
 * until something needs it. Lookups try the extracted values first, and only a name outside that
 * list forces the full parse, whose result is kept in an atomic pointer for later calls.
 */
#include "query/eval/deferred_payload.hpp"

#include "common/json_scan.hpp"

namespace zorvanedb::zql {

namespace {

const Json* object_member(const Json& value, std::string_view field) {
  if (!value.is_object()) return nullptr;
  const auto& object = value.get_ref<const Json::object_t&>();
  const auto it = object.find(field);
  return it == object.end() ? nullptr : &it->second;
}

}  // namespace

DeferredPayload::DeferredPayload(std::string_view text, std::shared_ptr<const Fields> fields)
    : text_(text), fields_(std::move(fields)) {
  const size_t n = fields_->size();
  absl::InlinedVector<std::string_view, 4> keys(fields_->begin(), fields_->end());
  absl::InlinedVector<std::string_view, 4> texts(n);
  json_member_texts(text_, std::span<const std::string_view>(keys.data(), n),
                    std::span<std::string_view>(texts.data(), n));
  values_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // No JSON value has empty text, so empty means absent and the slot stays unset.
    if (texts[i].empty()) continue;
    bool ok = false;
    Json value = json_read_stored(texts[i], kMaxJsonDepth, &ok);
    if (ok) values_[i] = std::move(value);
  }
}

DeferredPayload::~DeferredPayload() { delete whole_.load(std::memory_order_acquire); }

const Json* DeferredPayload::member(std::string_view field) const {
  for (size_t i = 0; i < fields_->size(); ++i) {
    // An unset slot is the final answer: falling through to whole() would parse the payload just
    // to miss again.
    if ((*fields_)[i] == field) return values_[i] ? &*values_[i] : nullptr;
  }
  return object_member(whole(), field);
}

const Json& DeferredPayload::whole() const {
  if (const Json* held = whole_.load(std::memory_order_acquire)) return *held;
  auto fresh = std::make_unique<const Json>(json_read_stored(text_));
  const Json* expected = nullptr;
  // On success whole_ owns the tree until the destructor; on failure expected receives the
  // winner's pointer and fresh frees the duplicate.
  if (whole_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *fresh.release();
  }
  return *expected;  // another reader's parse won; it is the same value
}

}  // namespace zorvanedb::zql
