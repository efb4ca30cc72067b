// The files of one SQLite database, named from the native bytes of its path.
//
// A database path is never turned into text and back on its way to SQLite or
// to the file system: the file that is probed, opened, attached and deleted is
// always the one the caller named, and so are its "-wal" and "-shm"
// companions. The start-up reset of the state database uses the same helpers.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace quendrel {

// The database file itself, then its write-ahead log and its shared-memory
// index, each the path's native bytes followed by "-wal" or "-shm".
std::array<std::filesystem::path, 3> database_file_set(const std::filesystem::path& database);

// Deletes one file (a link itself, never its target; never a folder). A file
// that is already absent counts as deleted.
tl::expected<void, std::error_code> remove_file_if_present(const std::filesystem::path& file);

// Deletes the database and its two companions in that order; the first
// failure stops and is returned with the path it concerns.
struct DatabaseFileRemovalFailure {
  std::filesystem::path file;
  std::error_code error;
};
tl::expected<void, DatabaseFileRemovalFailure> remove_database_file_set(
    const std::filesystem::path& database);

// The file name text that makes SQLite open exactly this path: its native
// bytes, with "./" put before a relative path that would otherwise read as a
// "file:" URI on a connection that accepts URIs.
std::string sqlite_filename(const std::filesystem::path& database);

}  // namespace quendrel
