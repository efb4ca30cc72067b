// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quendrel::test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quendrel-export-XXXXXX").string();
    // mkdtemp rewrites the trailing X characters in the string itself, so it needs a writable
    // buffer. If it fails, path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A second owner would delete the folder while the first still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes with this statement, so a later read sees the whole text.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quendrel::test
