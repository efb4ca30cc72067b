// Reading one source file whole, and listing the files below a source root.
//
// Other tools write their transcripts while we read them, and a transcript
// folder may hold links that point anywhere on the disk. So a file is only
// read when it is a regular file (not a link, a folder, a pipe or a device),
// it is read through one handle opened without following links, and its
// stamp (length and last-write time) is compared before and after reading;
// a folder walk never follows a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/structured_error.h"
#include "infrastructure/parsing/source_read_limits.h"
#include "platform/fs/file_system.h"
#include "platform/threads/work_stop.h"

namespace quendrel {

// What two looks at one file compare.
struct SourceFileStamp {
  // Nanoseconds since 1970; absent when the file's time lies before 1970.
  std::optional<fs::UnixNanos> modified_unix_nanos;
  std::uint64_t byte_length = 0;
  // Lengths equal, and times both absent or both present and equal.
  bool operator==(const SourceFileStamp&) const = default;
};

struct SourceFileSnapshot {
  std::string content_hash;  // "sha256:" + 64 lower-case hex digits
  SourceFileStamp stamp;
  bool operator==(const SourceFileSnapshot&) const = default;
};

// The stamp of a metadata record.
SourceFileStamp file_modified_unix_nanos(const fs::FileMetadata& metadata);

// Hashes one regular file of at most `max_bytes` bytes, and proves it did not
// change while it was read. `stop`, when given, is looked at before each
// block, as the end of the process always is: once it is requested the read
// ends with source_read_stopped_error. It outlives the read.
Result<SourceFileSnapshot> snapshot_source_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                const WorkStop* stop = nullptr);

// Every regular file below `root`, in component order (see
// compare_source_paths); links are skipped, never followed. A root that is a
// file is returned alone. Reads max_files and max_directory_entries. `stop`
// is looked at before each folder and each entry, and between the short
// steps of the sort: once it is requested the walk ends with
// source_read_stopped_error.
Result<std::vector<std::filesystem::path>> discover_source_files(const std::filesystem::path& root,
                                                                 const SourceReadLimits& limits,
                                                                 const WorkStop& stop = {});

// The failure of a read or a listing that was asked to stop part way (the
// process ends, or the work it was for was cancelled): "source_read", for
// the system's "operation canceled". It says nothing of the source.
StructuredError source_read_stopped_error();

// Orders paths component by component: the slash and the backslash both
// separate, names compare by their bytes, and a name that is a prefix of
// another sorts first. So ".../a/z" comes before ".../a-b/a".
int compare_source_paths(std::string_view left, std::string_view right);

// The order that sorts `keys` by their bytes, equal keys in the order given
// (as a stable sort would leave them): the positions of the keys, first to
// last. None when `stop` was requested first: it is looked at between steps
// of a few hundred comparisons, so a stop never waits for a sort of a whole
// listing.
std::optional<std::vector<std::size_t>> stable_order_of_keys(const std::vector<std::string>& keys,
                                                             const WorkStop& stop);

// `items` in that order of their keys (`keys[i]` is the key of `items[i]`);
// none when `stop` was requested first.
template <class T>
std::optional<std::vector<T>> sorted_by_keys(std::vector<T> items, const std::vector<std::string>& keys,
                                             const WorkStop& stop) {
  auto order = stable_order_of_keys(keys, stop);
  if (!order) return std::nullopt;
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const std::size_t at : *order) sorted.push_back(std::move(items[at]));
  return sorted;
}

// Opens `path` as a source file: metadata without following links, regular
// file, length within `max_bytes`, opened without following links, and the
// open handle's stamp equal to the path's. The JSONL reader and the snapshot
// start the same way.
struct OpenedSourceFile {
  fs::FileHandle handle;
  SourceFileStamp stamp;
};
Result<OpenedSourceFile> open_source_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// A read buffer over an opened file. Each refill looks at `stop`, when
// given, or else at the end of the process alone: once it is requested the
// refill fails with ECANCELED (read as source_read_stopped_error). `stop`
// outlives the reader.
class BufferedFileReader {
 public:
  BufferedFileReader(std::size_t capacity, fs::FileHandle file, const WorkStop* stop = nullptr);

  // Appends to `line` up to and including the next line feed, at most
  // `max_bytes` bytes. Returns the number of bytes appended; 0 at the end.
  fs::FsResult<std::size_t> read_line(std::string& line, std::size_t max_bytes);

  const fs::FileHandle& file() const { return file_; }

 private:
  fs::FsStatus fill();

  fs::FileHandle file_;
  const WorkStop* stop_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t total_read_ = 0;
};

BufferedFileReader new_buffered_file_reader(std::size_t capacity, fs::FileHandle file,
                                            const WorkStop* stop = nullptr);

// Hooks that let tests change the disk at a precise point of a read. They
// apply to the calling thread only, while the guard lives.
struct SourceReadHooks {
  // After each block read from a file, with the running byte count.
  std::function<void(std::uint64_t bytes_read)> after_block_read;
  // Before a folder taken from the walk's stack is examined.
  std::function<void(const std::filesystem::path& folder)> before_folder_listed;
  // After each comparison a sort of stable_order_of_keys makes (a listing's
  // sort among them), with the count so far. Left out of the hooks that
  // name only the first two.
  std::function<void(std::uint64_t comparisons)> after_keys_compared = nullptr;
};

// Whether the calling thread has hooks installed. Work that would spread
// reads over other threads keeps them on this one then, in order, so the
// hooks see every read at the point they expect.
bool source_read_hooks_installed();

class ScopedSourceReadHooks {
 public:
  explicit ScopedSourceReadHooks(SourceReadHooks hooks);
  ~ScopedSourceReadHooks();
  ScopedSourceReadHooks(const ScopedSourceReadHooks&) = delete;
  ScopedSourceReadHooks& operator=(const ScopedSourceReadHooks&) = delete;

 private:
  SourceReadHooks hooks_;
  const SourceReadHooks* previous_;
};

}  // namespace quendrel
