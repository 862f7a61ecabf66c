// The text index's files beside the main file: "<path>.text" (the index,
// format in index/text/text_file.cpp) and "<path>.text.meta" (its binding record,
// storage/files/sidecar_meta.hpp).
//
// read_text_index_sidecar reads the saved index as an open does: a missing
// file, a record that does not bind it to the current main file, and a file
// that fails to parse are outcomes (the open and the lazy load decide what
// they mean); only an operating-system error while reading is thrown
// (DatabaseError::io). Nothing here deletes a file on reading.
//
// save_text_index_sidecar is the flush's step for the text index. It writes
// only when the store's index is loaded and changed: an empty index removes
// ".text" and then ".text.meta"; otherwise ".text.tmp" is written and synced,
// then its record as ".text.meta.tmp", then ".text.tmp" is renamed over
// ".text" and the record renamed last. A failure logs the WARN of a failed
// save, keeps the previous pair (temporaries removed) and leaves the index
// changed, so the next flush tries again. recover_text_index_save, at a
// read-write open, finishes a save cut between the two renames and removes
// stale temporaries.
//
// Threading: the flush holds the store's write lock; the open runs before
// the store is shared.
#pragma once

#include <optional>
#include <string>

#include "index/text/text.hpp"
#include "storage/files/fs.hpp"

namespace zorvanedb {

class MemTableBase;

enum class TextSidecarOutcome { Missing, Rejected, Damaged, Loaded };

struct TextSidecarRead {
  TextSidecarOutcome outcome = TextSidecarOutcome::Missing;
  TextIndex index;    // Loaded: the saved index; otherwise empty
  std::string error;  // Damaged: the loader's message
};

TextSidecarRead read_text_index_sidecar(const std::string& db_path);

// The lazy load of a read-write handle that did not load the index at open:
// the open's checks and WARNs, an empty index for a missing, rejected or
// damaged file, DatabaseError::io for an operating-system error.
TextIndex load_text_index_for_change(const std::string& db_path);

void save_text_index_sidecar(MemTableBase& store, const std::string& db_path, FileOps& ops);

void recover_text_index_save(const std::string& db_path, FileOps& ops);

}  // namespace zorvanedb
