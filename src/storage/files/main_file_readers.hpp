// The store-filling side of the main-file readers: they take the blocks that
// the codecs of file_format.hpp decode and build a MemTable from them.
//
//   read_inline_store   inline layout: payload records, the vector block
//                       copied into the delta layer, the edges;
//   read_mapped_store   mapped layout: "<path>.vec" mapped copy-on-write as
//                       the vector pool's base, the slot directory (version
//                       9: nodes without payload entries, not live until the
//                       caller attaches the payload sidecar, which it must)
//                       or the payload records (versions 5 to 8), the edges;
//   restore_bq_signatures      the signature block into the sign table.
//
// Contract
// - Slots are created in file order: a node record becomes a live slot whose
//   fast tag has every bit set, a free record a free slot pushed on the
//   free stack (the last one in the file is reused first). A repeated id or
//   id 0 with a text is CorruptedFile (the codec's texts).
// - In the mapped layout a store with slots requires a vector file of
//   exactly node_count x dim x element width bytes (CorruptedFile otherwise;
//   open and map failures are Io); with node_count 0 nothing is mapped.
// - Edges go through MemTableBase::add_loaded_edge (add_edge's checks and
//   bookkeeping), so an endpoint that is not a loaded node fails with
//   NodeNotFound and a repeated (source, target, label) updates the earlier
//   edge; the graph statistics count them once all are in. Meanwhile the
//   loaded nodes enter the statistics on a second thread.
// - Every failure throws; the partly built store is released with the
//   exception. Single-threaded: the store is not shared yet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/mmap.hpp"
#include "storage/files/file_format.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {

template <typename T>
std::unique_ptr<MemTable<T>> read_inline_store(std::span<const uint8_t> file, const MainFileHeader& header,
                                               uint64_t edge_end);

template <typename T>
std::unique_ptr<MemTable<T>> read_mapped_store(std::span<const uint8_t> file, const MainFileHeader& header,
                                               uint64_t edge_end, const std::string& vec_path);

// Replaces the sign table by the block's entries, each widened to 48 words,
// and clears the stale mark; nothing happens without a block. A block stored
// at full width is not copied: the table reads it in place and shares
// `file_map`, the main file's map, for as long as it does. Logs one INFO
// event with the count and the stored width.
void restore_bq_signatures(MemTableBase& store, const std::shared_ptr<const MappedFile>& file_map,
                           const std::optional<BqBlockInfo>& bq);

// Raises next_id above the largest loaded id (a file whose header lags its
// ids must not hand out an id twice).
void raise_next_id_above_loaded_ids(MemTableBase& store);

}  // namespace zorvanedb
