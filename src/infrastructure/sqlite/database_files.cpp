/*
 * Names, probes, creates and deletes the files of one SQLite database with plain file calls,
 * without opening a connection. The two probes share one bounded read from the start of a file and
 * one big-endian decoder, and they answer from raw bytes. Removal walks the set of three paths
 * built here and stops at the first error. The last two functions turn a path into the text SQLite
 * is given to open it. System errors are returned as values: an error code, a header kind or a
 * plain false.
 */
#include "infrastructure/sqlite/database_files.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quendrel {

namespace {

// The file header of an SQLite database: its signature, and where the two
// numbers this program reads lie (big-endian, 4 bytes each).
constexpr std::string_view kSqliteSignature{"SQLite format 3\0", 16};
constexpr std::size_t kHeaderSize = 100;
constexpr std::size_t kUserVersionOffset = 60;
constexpr std::size_t kApplicationIdOffset = 68;
// The file format's write and read versions: 2 in WAL mode.
constexpr std::size_t kWriteVersionOffset = 18;
constexpr std::size_t kReadVersionOffset = 19;

// A rollback journal's header: its signature, then the number of pages it
// holds, a checksum seed and the size in pages the database had when the
// transaction began.
constexpr std::array<unsigned char, 8> kJournalSignature = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr std::size_t kJournalInitialSizeOffset = 16;

// Each byte is widened to 32 unsigned bits before its shift; as a promoted int, a first byte of
// 0x80 or more would be shifted into the sign bit. The bytes 00 00 01 02 give 258.
std::uint32_t big_endian_u32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Up to `size` bytes from the start of a file; nothing when it cannot be read.
std::optional<std::string> read_file_start(const std::filesystem::path& file, std::size_t size) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // A file shorter than `size` sets the end and fail bits but not the bad bit, so it still counts
  // as read, and the resize below cuts off the zeros that were never filled.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

std::array<std::filesystem::path, 3> database_file_set(const std::filesystem::path& database) {
  using string_type = std::filesystem::path::string_type;
  // The suffix is joined to the native string because the path's own `/` operator would put a
  // separator before it: "state.db" must become "state.db-wal", not "state.db/-wal".
  const string_type& base = database.native();
#ifdef _WIN32
  return {database, std::filesystem::path(base + L"-wal"), std::filesystem::path(base + L"-shm")};
#else
  return {database, std::filesystem::path(base + string_type("-wal")),
          std::filesystem::path(base + string_type("-shm"))};
#endif
}

std::filesystem::path rollback_journal_path(const std::filesystem::path& database) {
  using string_type = std::filesystem::path::string_type;
#ifdef _WIN32
  return std::filesystem::path(database.native() + L"-journal");
#else
  return std::filesystem::path(database.native() + string_type("-journal"));
#endif
}

tl::expected<void, std::error_code> create_private_database_file(const std::filesystem::path& database) {
#ifdef _WIN32
  // A user's roaming application data is private by its folder's access rules.
  (void)database;
  return {};
#else
  // O_EXCL makes the existence check and the creation one step, so a file another process makes
  // first is reported as EEXIST, and the line below takes that as success without touching its
  // mode.
  const int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    if (code == EEXIST) return {};
    return tl::unexpected(std::error_code(code, std::generic_category()));
  }
  // The umask may have taken bits from 0600 as well; the owner needs both.
  const int changed = ::fchmod(fd, 0600);
  // Saved before close(), which may overwrite errno; the value has a meaning only when fchmod
  // failed.
  const int code = errno;
  ::close(fd);
  if (changed != 0) return tl::unexpected(std::error_code(code, std::generic_category()));
  return {};
#endif
}

DatabaseHeader read_database_header(const std::filesystem::path& database) {
  std::error_code ec;
  const auto status = std::filesystem::status(database, ec);
  // Asked before `ec`, since status() may set an error for a missing file as well, which would
  // then read as unreadable. Links are followed, so a link to nothing is absent too.
  if (status.type() == std::filesystem::file_type::not_found) return {DatabaseHeaderKind::absent};
  if (ec) return {DatabaseHeaderKind::unreadable};
  auto bytes = read_file_start(database, kHeaderSize);
  if (!bytes) return {DatabaseHeaderKind::unreadable};
  if (bytes->empty()) return {DatabaseHeaderKind::empty};
  // The full 100 bytes are required even when the signature matches, so the offsets read below,
  // the last ending at byte 71, lie inside the buffer. The signature's 16 bytes include its
  // closing zero.
  if (bytes->size() < kHeaderSize || bytes->compare(0, kSqliteSignature.size(), kSqliteSignature) != 0) {
    return {DatabaseHeaderKind::not_sqlite};
  }
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes->data());
  DatabaseHeader header{DatabaseHeaderKind::sqlite};
  // Both numbers are signed in SQLite, so the bytes ff ff ff ff come out as -1.
  header.user_version = static_cast<std::int32_t>(big_endian_u32(raw + kUserVersionOffset));
  header.application_id = static_cast<std::int32_t>(big_endian_u32(raw + kApplicationIdOffset));
  header.wal = raw[kWriteVersionOffset] == 2 && raw[kReadVersionOffset] == 2;
  return header;
}

bool rollback_journal_began_on_empty_database(const std::filesystem::path& database) {
  auto bytes = read_file_start(rollback_journal_path(database), kJournalInitialSizeOffset + 4);
  // False also covers a journal that is missing, unreadable or shorter than 20 bytes, so it means
  // "not shown to be so" rather than "began on a database with content".
  if (!bytes || bytes->size() < kJournalInitialSizeOffset + 4) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes->data());
  if (std::memcmp(raw, kJournalSignature.data(), kJournalSignature.size()) != 0) return false;
  return big_endian_u32(raw + kJournalInitialSizeOffset) == 0;
}

tl::expected<void, std::error_code> remove_file_if_present(const std::filesystem::path& file) {
#ifdef _WIN32
  if (DeleteFileW(file.c_str())) return {};
  // Read straight after the failed call, before another system call can replace it. Either code
  // below means there is nothing to delete: the file or a folder on its way is missing.
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return tl::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
#else
  if (::unlink(file.c_str()) == 0) return {};
  const int code = errno;
  if (code == ENOENT) return {};
  return tl::unexpected(std::error_code(code, std::generic_category()));
#endif
}

tl::expected<void, DatabaseFileRemovalFailure> remove_database_file_set(
    const std::filesystem::path& database) {
  // The database goes first, so when it cannot be deleted its WAL is still beside it. After a
  // later failure the call can be repeated, as files already gone count as deleted. The rollback
  // journal is not in this set and stays.
  for (const auto& file : database_file_set(database)) {
    auto removed = remove_file_if_present(file);
    if (!removed) return tl::unexpected(DatabaseFileRemovalFailure{file, removed.error()});
  }
  return {};
}

std::string sqlite_immutable_uri(const std::filesystem::path& database) {
#ifdef _WIN32
  const auto utf8 = database.generic_u8string();
  std::string path(utf8.begin(), utf8.end());
  // A drive path needs a slash before its letter in a URI: "C:/data/x.db" ends up as
  // "file:/C%3A/data/x.db?immutable=1".
  if (database.has_root_name()) path.insert(0, "/");
#else
  const std::string& path = database.native();
#endif
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    // Unsigned, because isalnum() is undefined for a negative char and the shift below must give
    // an index from 0 to 15.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += c;
    } else {
      // A bare '?' or '#' would end the path and a bare '%' would start an escape, so "a?b" is
      // written "a%3Fb". The '?' of the query is added after the loop and stays as it is.
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0x0f];
    }
  }
  uri += "?immutable=1";
  return uri;
}

std::string sqlite_filename(const std::filesystem::path& database) {
#ifdef _WIN32
  const auto utf8 = database.u8string();
  std::string text(utf8.begin(), utf8.end());
#else
  std::string text = database.native();
#endif
  // rfind() from position 0 tests the prefix alone: "file:x.db" becomes "./file:x.db", which names
  // the same file.
  if (database.is_relative() && text.rfind("file:", 0) == 0) text.insert(0, "./");
  return text;
}

}  // namespace quendrel
