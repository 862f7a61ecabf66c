// MemTable: the text index and its load state.
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {

void MemTableBase::set_text_index_loader(TextIndexLoader loader) {
  text_index_loader_ = std::move(loader);
  text_index_ = TextIndex();
  text_index_loaded_ = false;
  text_index_changed_ = false;
}

void MemTableBase::install_text_index(TextIndex index) const {
  // Entries of ids that are not live belong to nodes deleted after the save;
  // dropping them is a change the next flush must save.
  if (index.retain([this](NodeId id) { return contains_node(id); })) {
    text_index_changed_ = true;
  }
  text_index_ = std::move(index);
  text_index_loaded_ = true;
}

void MemTableBase::ensure_text_index_loaded() const {
  if (text_index_loaded_) return;
  if (!text_index_loader_) {
    text_index_loaded_ = true;
    return;
  }
  install_text_index(text_index_loader_());
}

void MemTableBase::index_text(NodeId id, std::string_view text) {
  ensure_text_index_loaded();
  if (text_index_.index_text(id, text)) text_index_changed_ = true;
}

void MemTableBase::index_keyword(NodeId id, std::string_view keyword) {
  ensure_text_index_loaded();
  text_index_.index_keyword(id, keyword);
  text_index_changed_ = true;
}

void MemTableBase::rebuild_text_index() { text_index_.rebuild_keyword_automaton(); }

}  // namespace zorvanedb
