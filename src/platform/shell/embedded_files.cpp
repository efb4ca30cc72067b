/*
 * Turns a request path into the key of an embedded file, and unpacks a file's zlib data into a
 * buffer of its recorded size.
 */
#include "platform/shell/embedded_files.h"

#include <zlib.h>

#include "platform/shell/percent_encoding.h"

namespace quendrel::shell {

tl::expected<std::string, std::string> inflate_embedded_file(const EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  uLongf length = static_cast<uLongf>(out.size());
  // zlib refuses a null destination even for an empty file.
  Bytef empty = 0;
  Bytef* target = out.empty() ? &empty : reinterpret_cast<Bytef*>(out.data());
  int rc = uncompress(target, &length, file.data, static_cast<uLong>(file.size));
  // Data longer than the recorded size fails in uncompress itself; shorter data succeeds there and
  // is caught by the length.
  if (rc != Z_OK || length != out.size()) {
    return tl::unexpected("the embedded file " + std::string(file.path) + " cannot be decompressed");
  }
  return out;
}

tl::expected<std::string, std::string> embedded_key_for_request_path(std::string_view request_path,
                                                                     std::string_view entry) {
  // Tested before decoding, so "%2Fapp.js" is refused although it would decode to an absolute
  // path.
  if (request_path.empty() || request_path.front() != '/') {
    return tl::unexpected(std::string("the path is not absolute"));
  }
  auto decoded = percent_decode(request_path);
  if (!decoded) return tl::unexpected(decoded.error());
  if (*decoded == "/") return "/" + std::string(entry);
  return *decoded;
}

}  // namespace quendrel::shell
