// Content types of the files the front end is built from, by file extension.
// Shared by the build step that embeds the files.
#pragma once

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

namespace quendrel::shell {

// Finds a content type by lower-casing the path from its last dot onwards and comparing that with
// a fixed table, so "/img/Logo.PNG" gives "image/png". A path without an extension, or with one
// not in the table, gets "application/octet-stream". The views returned point at string literals
// and so outlive the call.
inline std::string_view content_type_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A last dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and
  // the slash at 5.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension;
  // std::tolower is undefined for negative values, hence the cast of each char first.
  for (char c : path.substr(dot)) extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ending, type] : kTypes) {
    if (extension == ending) return type;
  }
  return "application/octet-stream";
}

}  // namespace quendrel::shell
