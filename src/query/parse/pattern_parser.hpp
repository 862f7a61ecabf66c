// MATCH paths, node-id lists and label lists written in ZQL text.
//
//   path := node { ("-" | "<-") "[" [var] [":" label {"|" label}] ["*" min ".." max] "]" ("->" | "-") node }
//   node := "(" [var] [doc-filter | "{" "}"] ")"
//   node-id list := "[" id {"," id} [","] "]"      (ids >= 1)
//   label list   := "[" label {"," label} [","] "]"
//
// Contract
// - A node after an edge must name a variable (refused the moment it is
//   read); a path with edges must name its first node (refused once the path
//   has been read). Hop ranges keep min <= max.
// - Node variables are plain identifiers; labels and edge variables are read
//   by Parser::identifier (RANK reads as "rank" for labels).
// - On success exactly the construct's tokens are consumed.
// Failures are thrown as ParseFailure. Threading: one Parser per thread.
#pragma once

#include "query/parse/cursor.hpp"
#include "query/parse/pattern.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvanedb::zql {

PathPattern parse_path_pattern(Parser& parser);
NodePattern parse_node_pattern(Parser& parser);
std::vector<uint64_t> parse_node_id_list(Parser& parser);
std::vector<std::string> parse_label_list(Parser& parser);
// The labels of an edge or an expansion, ":" label {"|" label}, when the
// current token is a colon; nothing otherwise.
std::vector<std::string> parse_label_alternatives(Parser& parser);

}  // namespace zorvanedb::zql
