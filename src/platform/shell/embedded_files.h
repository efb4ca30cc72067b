// Files stored compressed inside the executable (the front end) and served
// from memory to the window and to the loopback bridge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quendrel::shell {

struct EmbeddedFile {
  std::string_view path;          // from the root, with a leading "/": "/index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  const unsigned char* data;      // a zlib stream
  std::size_t size;
  std::size_t original_size;
};

// A table of files sorted by path (the build step writes it so).
class EmbeddedFiles {
 public:
  constexpr EmbeddedFiles() = default;
  constexpr EmbeddedFiles(const EmbeddedFile* files, std::size_t count) : files_(files, count) {}

  const EmbeddedFile* find(std::string_view path) const {
    auto found = std::lower_bound(files_.begin(), files_.end(), path,
                                  [](const EmbeddedFile& file, std::string_view key) { return file.path < key; });
    return found != files_.end() && found->path == path ? &*found : nullptr;
  }
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// The file's bytes as they were before the build stored them.
tl::expected<std::string, std::string> inflate_embedded_file(const EmbeddedFile& file);

// The path of a request ("/", "/assets/x.js", without query) as a table key:
// the root stands for the entry document; percent escapes are decoded.
// Nothing when the path is not a clean absolute path.
tl::expected<std::string, std::string> embedded_key_for_request_path(std::string_view request_path,
                                                                     std::string_view entry);

}  // namespace quendrel::shell
