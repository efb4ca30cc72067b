// Reading a JSON text for a few of its members only.
//
// A summary pass over a long transcript looks at a handful of small members
// of each record, while most of the record's bytes sit in long strings it
// never reads (tool output, file contents). Building the whole value for
// every record copies and frees all of those bytes. Skimming checks the text
// exactly as parse_json_text followed by check_json_depth would, accepting
// and refusing the same texts, but builds only what a shape asks for.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "domain/json_value.h"

namespace quendrel {

// What of a value is kept. Kept values are exactly what the whole parse
// gives; everything the shape does not keep reads as null, and members the
// shape does not name are left out. A repeated key keeps its last value, as
// the whole parse does, and the shape applies to that value.
struct JsonSkimShape {
  bool whole = false;    // the value as it is, whatever its kind
  bool strings = false;  // a string value
  bool objects = false;  // an object, with the members below
  std::vector<std::pair<std::string_view, const JsonSkimShape*>> members;
  const JsonSkimShape* elements = nullptr;  // an array, each element by this shape
};

enum class JsonSkimFailure {
  invalid,   // parse_json_text refuses the text
  too_deep,  // it parses, but a value lies deeper than the depth limit
};

// The kept part of the value of `text`. `max_depth` is check_json_depth's
// limit: the whole value lies at depth 1.
tl::expected<JsonValue, JsonSkimFailure> skim_json_text(std::string_view text, const JsonSkimShape& shape,
                                                        std::uint64_t max_depth);

}  // namespace quendrel
