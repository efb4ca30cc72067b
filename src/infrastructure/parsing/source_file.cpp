#include "infrastructure/parsing/source_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "domain/adapter_receipt.h"
#include "domain/identifiers.h"
#include "domain/try.h"
#include "domain/utf8.h"
#include "platform/threads/background_threads.h"

namespace quendrel {
namespace {

thread_local const SourceReadHooks* active_hooks = nullptr;

void after_block_read(std::uint64_t bytes_read) {
  if (active_hooks != nullptr && active_hooks->after_block_read) active_hooks->after_block_read(bytes_read);
}

void before_folder_listed(const std::filesystem::path& folder) {
  if (active_hooks != nullptr && active_hooks->before_folder_listed)
    active_hooks->before_folder_listed(folder);
}

constexpr std::size_t kSnapshotBlockBytes = 65536;

// Asked before each block: a process that is ending, or work that no longer
// wants the rest, does not read a large source to its end.
bool read_asked_to_stop(const WorkStop* stop) {
  return stop != nullptr ? stop->requested() : background_stop_requested();
}

// A link, or anything that is neither a plain file nor a folder: nothing
// that could redirect a read or block on opening.
bool refused_like_link(fs::FileKind kind) {
  return kind == fs::FileKind::link || kind == fs::FileKind::other;
}

// A pipe, a socket or a device named as the root: opening a pipe would wait
// for a writer, and none of them holds transcripts.
StructuredError special_file_root_error(const std::filesystem::path& root) {
  StructuredError error = parsing_error(
      "source_special_file_rejected", ErrorCategory::InvalidInput,
      "The discovery root must be a folder or a regular file, not a pipe, socket or device", false);
  error.with_detail("path", utf8_lossy(root.native()));
  return error;
}

StructuredError file_count_limit_error() {
  return parsing_error("source_file_count_limit", ErrorCategory::InvalidInput,
                       "The source contains more files than the configured limit", false);
}

StructuredError entry_count_limit_error() {
  return parsing_error("source_entry_count_limit", ErrorCategory::InvalidInput,
                       "The source contains more directory entries than the configured limit", false);
}

StructuredError symlink_root_error() {
  return parsing_error("source_symlink_rejected", ErrorCategory::InvalidInput,
                       "The discovery root must not be a symbolic link", false);
}

// The next component of a path from `pos` on; a leading separator is the
// root, an empty component that sorts before every name.
bool is_path_separator(char c) {
  return c == '/' || c == '\\';
}

bool next_component(std::string_view path, std::size_t& pos, std::string_view& component) {
  if (pos == 0 && !path.empty() && is_path_separator(path[0])) {
    component = std::string_view();
    pos = 1;
    return true;
  }
  while (true) {
    while (pos < path.size() && is_path_separator(path[pos])) ++pos;
    if (pos >= path.size()) return false;
    const std::size_t start = pos;
    while (pos < path.size() && !is_path_separator(path[pos])) ++pos;
    component = path.substr(start, pos - start);
    // "." inside a path names nothing new.
    if (component == "." && start > 0) continue;
    return true;
  }
}

// How many keys one step of a sort takes, between two looks at the stop: a
// few hundred comparisons of short texts, well under a millisecond.
constexpr std::size_t kStepLength = 128;

// What a path sorts by: a NUL byte before each of its components. No name
// holds a NUL, and it sorts before every byte a name does hold, so two keys
// compare by their bytes as compare_source_paths compares the two paths,
// with none of its parsing in each comparison of a sort.
std::string source_path_sort_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  std::size_t pos = 0;
  std::string_view component;
  while (next_component(path, pos, component)) {
    key.push_back('\0');
    key.append(component);
  }
  return key;
}

}  // namespace

ScopedSourceReadHooks::ScopedSourceReadHooks(SourceReadHooks hooks)
    : hooks_(std::move(hooks)), previous_(active_hooks) {
  active_hooks = &hooks_;
}

ScopedSourceReadHooks::~ScopedSourceReadHooks() {
  active_hooks = previous_;
}

bool source_read_hooks_installed() {
  return active_hooks != nullptr;
}

SourceFileStamp file_modified_unix_nanos(const fs::FileMetadata& metadata) {
  return SourceFileStamp{metadata.modified_unix_nanos, metadata.length};
}

Result<OpenedSourceFile> open_source_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto before = fs::symlink_metadata(path);
  if (!before) return fail(source_open_error(before.error()));
  if (before->kind != fs::FileKind::regular) return fail(source_not_regular_file_error());
  if (before->length > max_bytes) return fail(source_size_limit_error());
  auto handle = fs::open_for_reading(path);
  if (!handle) return fail(source_open_error(handle.error()));
  auto opened = handle->metadata();
  if (!opened) return fail(source_metadata_error(opened.error()));
  // What was opened must be the file that was examined: a file swapped for a
  // pipe or a device in between is a change like any other.
  if (opened->kind != fs::FileKind::regular ||
      file_modified_unix_nanos(*opened) != file_modified_unix_nanos(*before)) {
    return fail(source_changed_during_read_error());
  }
  return OpenedSourceFile{std::move(*handle), file_modified_unix_nanos(*opened)};
}

Result<SourceFileSnapshot> snapshot_source_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                const WorkStop* stop) {
  OpenedSourceFile opened;
  QUENDREL_TRY_ASSIGN(opened, open_source_file(path, max_bytes));
  std::vector<char> buffer(kSnapshotBlockBytes);
  Sha256 hasher;
  std::uint64_t total = 0;
  while (true) {
    if (read_asked_to_stop(stop)) return fail(source_read_stopped_error());
    auto count = opened.handle.read(buffer.data(), buffer.size());
    if (!count) return fail(source_read_error(count.error()));
    if (*count == 0) break;
    total = saturating_add(total, *count);
    // The bytes are counted as read, so a file that grows after it was
    // examined is stopped here or by the final stamp.
    if (total > max_bytes) return fail(source_size_limit_error());
    hasher.update(buffer.data(), *count);
    after_block_read(total);
  }
  auto after = opened.handle.metadata();
  if (!after) return fail(source_metadata_error(after.error()));
  if (file_modified_unix_nanos(*after) != opened.stamp) return fail(source_changed_during_read_error());
  return SourceFileSnapshot{"sha256:" + hasher.finish_hex(), opened.stamp};
}

int compare_source_paths(std::string_view left, std::string_view right) {
  std::size_t lpos = 0, rpos = 0;
  std::string_view lpart, rpart;
  while (true) {
    const bool lhas = next_component(left, lpos, lpart);
    const bool rhas = next_component(right, rpos, rpart);
    if (!lhas || !rhas) return lhas ? 1 : (rhas ? -1 : 0);
    const int c = lpart.compare(rpart);
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

StructuredError source_read_stopped_error() {
  return source_read_error(fs::fs_error_from_errno(ECANCELED));
}

Result<std::vector<std::filesystem::path>> discover_source_files(const std::filesystem::path& root,
                                                                 const SourceReadLimits& limits,
                                                                 const WorkStop& stop) {
  auto root_metadata = fs::symlink_metadata(root);
  if (!root_metadata) return fail(source_open_error(root_metadata.error()));
  if (root_metadata->kind == fs::FileKind::other) return fail(special_file_root_error(root));
  if (root_metadata->kind == fs::FileKind::link) return fail(symlink_root_error());
  if (root_metadata->kind != fs::FileKind::directory) {
    if (limits.max_files == 0 || limits.max_directory_entries == 0) return fail(file_count_limit_error());
    return std::vector<std::filesystem::path>{root};
  }

  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders{root};
  std::uint64_t entries = 0;
  while (!folders.empty()) {
    const std::filesystem::path folder = std::move(folders.back());
    folders.pop_back();
    before_folder_listed(folder);
    if (stop.requested()) return fail(source_read_stopped_error());
    auto folder_metadata = fs::symlink_metadata(folder);
    if (!folder_metadata) return fail(source_metadata_error(folder_metadata.error()));
    if (folder_metadata->kind != fs::FileKind::directory) return fail(source_changed_during_read_error());
    auto listing = fs::open_directory_listing(folder);
    if (!listing) return fail(source_read_dir_error(listing.error()));
    while (true) {
      if (stop.requested()) return fail(source_read_stopped_error());
      auto entry = listing->next();
      if (entry && !entry->has_value()) break;
      entries = saturating_add(entries, 1);
      if (entries > limits.max_directory_entries) return fail(entry_count_limit_error());
      if (!entry) return fail(source_read_dir_error(entry.error()));
      const fs::DirectoryEntry& item = **entry;
      if (refused_like_link(item.kind)) continue;
      if (item.kind == fs::FileKind::directory) {
        folders.push_back(folder / item.name);
        continue;
      }
      if (files.size() >= limits.max_files) return fail(file_count_limit_error());
      files.push_back(folder / item.name);
    }
  }
  // The paths are sorted by keys that compare as the paths do, with a
  // byte comparison and no parsing of components in each of the sort's
  // comparisons; the sort looks at the stop between its steps.
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& file : files) {
    if (keys.size() % kStepLength == 0 && stop.requested()) return fail(source_read_stopped_error());
    keys.push_back(source_path_sort_key(file.native()));
  }
  auto sorted = sorted_by_keys(std::move(files), keys, stop);
  if (!sorted) return fail(source_read_stopped_error());
  return std::move(*sorted);
}

std::optional<std::vector<std::size_t>> stable_order_of_keys(const std::vector<std::string>& keys,
                                                             const WorkStop& stop) {
  const std::size_t count = keys.size();
  std::uint64_t compared = 0;
  const bool counted = active_hooks != nullptr && active_hooks->after_keys_compared;
  // Equal keys by their position: the order is one, whatever the sort.
  const auto less = [&](std::size_t a, std::size_t b) {
    if (counted) active_hooks->after_keys_compared(++compared);
    const int c = keys[a].compare(keys[b]);
    return c != 0 ? c < 0 : a < b;
  };
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  // Runs of a step's length sorted one by one, then merged two by two into
  // runs twice as long, a step's length of the merge at a time.
  for (std::size_t begin = 0; begin < count; begin += kStepLength) {
    if (stop.requested()) return std::nullopt;
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(begin);
    std::sort(first, first + static_cast<std::ptrdiff_t>(std::min(kStepLength, count - begin)), less);
  }
  std::vector<std::size_t> merged(count);
  for (std::size_t width = kStepLength; width < count; width *= 2) {
    std::size_t out = 0;
    for (std::size_t begin = 0; begin < count; begin += 2 * width) {
      std::size_t left = begin;
      const std::size_t middle = std::min(begin + width, count);
      std::size_t right = middle;
      const std::size_t end = std::min(begin + 2 * width, count);
      while (left < middle && right < end) {
        if (out % kStepLength == 0 && stop.requested()) return std::nullopt;
        merged[out++] = less(order[right], order[left]) ? order[right++] : order[left++];
      }
      while (left < middle) merged[out++] = order[left++];
      while (right < end) merged[out++] = order[right++];
    }
    order.swap(merged);
  }
  if (stop.requested()) return std::nullopt;
  return order;
}

// ------------------------------------------------------- BufferedFileReader

BufferedFileReader::BufferedFileReader(std::size_t capacity, fs::FileHandle file, const WorkStop* stop)
    : file_(std::move(file)), stop_(stop), buffer_(std::max<std::size_t>(capacity, 1)) {}

BufferedFileReader new_buffered_file_reader(std::size_t capacity, fs::FileHandle file, const WorkStop* stop) {
  return BufferedFileReader(capacity, std::move(file), stop);
}

fs::FsStatus BufferedFileReader::fill() {
  if (read_asked_to_stop(stop_)) return tl::unexpected(fs::fs_error_from_errno(ECANCELED));
  auto count = file_.read(buffer_.data(), buffer_.size());
  if (!count) return tl::unexpected(count.error());
  begin_ = 0;
  end_ = *count;
  total_read_ = saturating_add(total_read_, *count);
  if (*count > 0) after_block_read(total_read_);
  return {};
}

fs::FsResult<std::size_t> BufferedFileReader::read_line(std::string& line, std::size_t max_bytes) {
  std::size_t appended = 0;
  while (appended < max_bytes) {
    if (begin_ == end_) {
      if (auto status = fill(); !status) return tl::unexpected(status.error());
      if (end_ == 0) break;
    }
    const std::size_t available = std::min(end_ - begin_, max_bytes - appended);
    const char* start = buffer_.data() + begin_;
    const void* feed = std::memchr(start, '\n', available);
    const std::size_t take =
        feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1 : available;
    line.append(start, take);
    begin_ += take;
    appended += take;
    if (feed) break;
  }
  return appended;
}

}  // namespace quendrel
