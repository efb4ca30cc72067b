// The limit the Word export is held against: the work any Word document of a
// Markdown text must do.
#pragma once

#include <benchmark/benchmark.h>
#include <cmark-gfm.h>
#include <zlib.h>

#include <string>

namespace quendrel::bench {

// Parses the Markdown whole with the parser and options the export uses
// (the tree built and freed), then deflates `deflated` into `compressed`,
// which must hold compressBound of its size.
inline void parse_and_deflate(const std::string& markdown, const std::string& deflated,
                              std::string& compressed) {
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_FOOTNOTES);
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* tree = cmark_parser_finish(parser);
  benchmark::DoNotOptimize(tree);
  cmark_node_free(tree);
  cmark_parser_free(parser);
  uLongf size = compressed.size();
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(deflated.data()),
            deflated.size(), Z_DEFAULT_COMPRESSION);
  benchmark::DoNotOptimize(compressed.data());
}

}  // namespace quendrel::bench
