// Build step: turns a folder of files into a C++ source that holds each file
// compressed, with its path and content type, as an EmbeddedFiles table.
//
//   quendrel_embed_files <output.cpp> <namespace> <function> <folder>
//
// Files whose name begins with "." are left out. The table is sorted by path.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell/content_type.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  fs::path file;
};

std::string c_string_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
        c == '-' || c == '_' || c == ' ' || c == ';' || c == '=' || c == '+') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  out += "\"";
  return out;
}

bool hidden(const fs::path& relative) {
  for (const auto& part : relative) {
    if (part.string().starts_with(".")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <output.cpp> <namespace> <function> <folder>\n", argv[0]);
    return 2;
  }
  const fs::path output = argv[1];
  const std::string name_space = argv[2];
  const std::string function = argv[3];
  const fs::path root = argv[4];

  std::vector<Entry> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    fs::path relative = fs::relative(it->path(), root);
    if (hidden(relative)) continue;
    entries.push_back({"/" + relative.generic_string(), it->path()});
  }
  if (error) {
    std::fprintf(stderr, "cannot list %s: %s\n", root.c_str(), error.message().c_str());
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::ostringstream out;
  out << "// Generated from " << root.generic_string() << " by quendrel_embed_files; do not edit.\n";
  out << "#include \"platform/shell/embedded_files.h\"\n\nnamespace {\n\n";
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::ifstream in(entries[i].file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", entries[i].file.c_str());
      return 1;
    }
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<unsigned char> packed(length);
    if (compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION) != Z_OK) {
      std::fprintf(stderr, "cannot compress %s\n", entries[i].file.c_str());
      return 1;
    }
    packed.resize(length);
    sizes.push_back(bytes.size());
    out << "const unsigned char kFile" << i << "[] = {";
    for (std::size_t k = 0; k < packed.size(); ++k) {
      if (k % 20 == 0) out << "\n ";
      out << ' ' << static_cast<unsigned>(packed[k]) << ',';
    }
    out << "\n};\n\n";
  }
  out << "constexpr quendrel::shell::EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << c_string_literal(entries[i].path) << ", "
        << c_string_literal(std::string(quendrel::shell::content_type_for_path(entries[i].path))) << ", kFile" << i
        << ", sizeof(kFile" << i << "), " << sizes[i] << "u},\n";
  }
  if (entries.empty()) out << "    {\"\", \"\", nullptr, 0u, 0u},\n";
  out << "};\n\n}  // namespace\n\nnamespace " << name_space << " {\n\n";
  out << "const EmbeddedFiles& " << function << "() {\n";
  out << "  static const EmbeddedFiles files(kFiles, " << entries.size() << "u);\n";
  out << "  return files;\n}\n\n}  // namespace " << name_space << "\n";

  // Rewritten only when it changes, so an unchanged folder rebuilds nothing.
  std::string text = out.str();
  {
    std::ifstream existing(output, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (existing && old == text) return 0;
  }
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  return file.good() ? 0 : 1;
}
