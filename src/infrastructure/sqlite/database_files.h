// The files of one SQLite database, named from the native bytes of its path.
//
// A database path is never turned into text and back on its way to SQLite or
// to the file system: the file that is probed, opened, attached and deleted is
// always the one the caller named, and so are its "-wal" and "-shm"
// companions. The start-up reset of the state database uses the same helpers.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace quendrel {

// The database file itself, then its write-ahead log and its shared-memory
// index, each the path's native bytes followed by "-wal" or "-shm".
std::array<std::filesystem::path, 3> database_file_set(const std::filesystem::path& database);

// The rollback journal SQLite keeps beside a database outside WAL mode.
std::filesystem::path rollback_journal_path(const std::filesystem::path& database);

// Creates an empty database file readable and writable by its owner alone
// (0600, whatever the umask), so that SQLite, which gives its journal, WAL
// and shared-memory files the mode of the database file, keeps all of them
// private. A file (or link) already at the path is left as it is.
tl::expected<void, std::error_code> create_private_database_file(const std::filesystem::path& database);

// What the first bytes of a file say about it, read with plain reads: no
// SQLite connection, no lock, nothing that could roll back a journal. The
// numbers are those of the file as it lies on disk, which an unfinished
// transaction or an unmerged WAL may since have changed.
enum class DatabaseHeaderKind {
  absent,      // no file at the path
  empty,       // a file of zero bytes
  not_sqlite,  // too short for a header, or without SQLite's signature
  sqlite,
  unreadable,  // there, but its bytes cannot be read
};
struct DatabaseHeader {
  DatabaseHeaderKind kind = DatabaseHeaderKind::absent;
  std::int32_t user_version = 0;
  std::int32_t application_id = 0;
  bool wal = false;  // the file is in WAL mode
};
DatabaseHeader read_database_header(const std::filesystem::path& database);

// Whether the rollback journal beside `database` records a transaction that
// began on an empty database, so that undoing it gives back an empty file
// and takes nothing from anyone.
bool rollback_journal_began_on_empty_database(const std::filesystem::path& database);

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

// A "file:" URI that opens exactly this path read-only as an immutable
// file: no lock is taken and no journal, WAL or shared-memory file is looked
// at or created.
std::string sqlite_immutable_uri(const std::filesystem::path& database);

// The file name text that makes SQLite open exactly this path: its native
// bytes, with "./" put before a relative path that would otherwise read as a
// "file:" URI on a connection that accepts URIs.
std::string sqlite_filename(const std::filesystem::path& database);

}  // namespace quendrel
