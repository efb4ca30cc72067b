// The Word renderer on arbitrary text: it must never crash, hang or fail,
// and every part of the package it returns must be well-formed XML, whatever
// control characters, broken UTF-8 or odd Markdown the text holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infrastructure/export/docx_document.h"
#include "infrastructure/export/docx_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void ignore_xml_errors(void*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, ignore_xml_errors);
    return true;
  }();
  (void)quiet;

  const std::string_view markdown(reinterpret_cast<const char*>(data), size);
  const auto bytes = quendrel::render_markdown_to_docx(markdown);
  check(bytes.has_value());
  const auto entries = quendrel::test::read_zip(*bytes);
  check(entries.size() == 5);
  for (const auto& [name, entry] : entries) {
    check(entry.compression == ZIP_CM_DEFLATE);
    check(quendrel::test::XmlDocument(entry.data).ok());
  }
  return 0;
}
