/*
 * Maps a recall kind to a string literal, so the returned view stays valid throughout the program.
 */
#include "query/parse/statement.hpp"

namespace zorvanedb::zql {

std::string_view text_recall_kind_name(TextRecallKind kind) {
  switch (kind) {
    case TextRecallKind::Bm25: return "Bm25";
    case TextRecallKind::Ac: return "Ac";
    case TextRecallKind::Hybrid: return "Hybrid";
  }
  return "Bm25";
}

}  // namespace zorvanedb::zql
