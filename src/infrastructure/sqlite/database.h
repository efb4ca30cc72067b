// The guarded connections to the two local databases: the state file as
// `main` and the rebuildable index file attached as `idx`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/enum_text.h"
#include "domain/structured_error.h"
#include "infrastructure/sqlite/sqlite_handles.h"

namespace quendrel {

inline constexpr std::string_view kStateDatabaseFileName = "state.sqlite3";
inline constexpr std::string_view kIndexDatabaseFileName = "index.sqlite3";

// "QDST" and "QDIX" read as big-endian 32-bit numbers.
inline constexpr std::int32_t kStateApplicationId = 0x51445354;
inline constexpr std::int32_t kIndexApplicationId = 0x51444958;
inline constexpr std::int32_t kSchemaVersion = 1;

// What opening did with the index file: reused it, filled an absent or empty
// one, or deleted an incompatible one and built it anew.
enum class IndexOpenState { Existing = 0, Created = 1, Replaced = 2 };
template <>
struct EnumTexts<IndexOpenState> {
  static constexpr std::array<std::string_view, 3> texts = {"existing", "created", "replaced"};
};

class DatabaseConnectionGuard;

// How long a read holds its read-only connection. A quick read answers one
// of the page's questions (a page of the list, a count, a flag, a run) in
// milliseconds; a long one (a search, a conversation's indexed text, the
// sizes of a batch) may take a second and more on a large library.
enum class ReadKind { quick, long_read };

// The read-only connections. In WAL mode each reads the last committed
// state on its own, so reads run side by side. A long read takes at most
// kLongReadsAtOnce of them, never the rest: however many searches run, a
// quick read waits for no search, only, when quick reads hold all the
// others, for one of those. There are as many long ones as the blocking
// workers that search and export, and room beside them for the quick
// reads: the lane of the page's reads, and those of the workers, the
// ordered lanes and the scan (the command handler counts them beside its
// reads' lane).
inline constexpr std::size_t kReaderConnections = 8;
inline constexpr std::size_t kLongReadsAtOnce = 4;

// 64 MiB of 4 KiB pages: the size of the index's WAL from which a scan's
// writes have it checkpointed and start over.
inline constexpr int kIndexWalMarkFrames = 16384;
// A restart of the index's WAL waits for this process's long reads under
// way, however long they take, and then this long more for its quick reads
// (milliseconds each) and for another program's, which may never end.
inline constexpr std::chrono::milliseconds kIndexWalRestartGrace{1000};
// The longest a restart waits in all: far past any read of this process.
inline constexpr std::chrono::milliseconds kIndexWalRestartPatience{30000};

// A lock that lets its waiters in in the order they came: a thread that lets
// it go and asks again at once queues behind those already waiting, so a
// long series of short holds (a scan's writes) never keeps anyone out for
// longer than one hold.
class FairLock {
 public:
  void lock();
  // The same, giving up at `deadline`: false when the lock was not taken
  // by then (its place in the queue is given up too).
  bool try_lock_until(std::chrono::steady_clock::time_point deadline);
  // Takes the lock only when nobody holds it or waits for it.
  bool try_lock();
  void unlock();
  // Threads waiting for the lock beside its holder.
  std::uint64_t waiting() const;

  // A place in the queue, taken at once and waited on a part at a time:
  // the holder sees it waiting all along, while its owner does other work
  // between the parts.
  std::uint64_t queue();
  // True once the place's turn has come (the lock is then held), false when
  // `until` came first (the place is kept).
  bool wait_for_turn(std::uint64_t place, std::chrono::steady_clock::time_point until);
  // Gives the place up: its turn is passed over when it comes, or, come
  // already, the lock is let go.
  void leave(std::uint64_t place);

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;  // guarded by mutex_
  std::uint64_t serving_ = 0;      // guarded by mutex_
  // Tickets whose waiters gave up; their turn is passed over.
  std::set<std::uint64_t> abandoned_;  // guarded by mutex_
};

// Cancels that were answered while the writing connection was held by
// another thread (a scan writing one long conversation's search rows, which
// takes a second and more), so that a cancel never waits for that write.
// Each is written by the next holder of the writing connection before
// anything else it does; until then the run store answers the run as the
// cancel will leave it.
class LocalDatabase;

class NotedCancels {
 public:
  // Writes the noted cancels on the writing connection, its holder's; given
  // by the store that notes them, so that the close, which holds the writer
  // last, writes them too.
  using Writer = void (*)(LocalDatabase& database, SqliteConnection& writer);
  void written_by(Writer writer) { writer_.store(writer); }
  Writer writer() const { return writer_.load(); }

  // False when the run's cancel is noted already.
  bool note(std::string_view processing_run_id);
  bool contains(std::string_view processing_run_id) const;
  bool any() const { return count_.load(std::memory_order_acquire) > 0; }
  std::vector<std::string> all() const;
  // Called once the cancel is written (or found to need no writing).
  void forget(std::string_view processing_run_id);
  // Held by a request for a cancel from its first look at the run to its
  // answer: what one request answers, the next one sees. The close holds
  // it while it writes what is noted, so that no cancel is answered
  // between that write and the end.
  std::unique_lock<FairLock> one_request_at_a_time() { return std::unique_lock<FairLock>(requests_); }
  std::unique_lock<FairLock> one_request_at_a_time_until(std::chrono::steady_clock::time_point deadline) {
    return std::unique_lock<FairLock>(requests_, deadline);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;  // guarded by mutex_
  std::atomic<std::size_t> count_{0};
  FairLock requests_;
  std::atomic<Writer> writer_{nullptr};
};

// Shared by every store for the life of the process. Three kinds of
// connection reach the same files: one that writes the index (with the
// state file as its `main`), one that writes the state file alone, and a
// few opened read-only that the store operations which only read use, one
// read at a time each. In WAL mode a reader sees the last committed state
// and needs none of the writers' locks, nor another reader's, so the
// page's questions are answered while a scan writes or a search reads; and as
// SQLite locks each file for itself, a favourite or a preference is written
// while a scan holds the index's writer. Each connection has a lock of its
// own as its guard: whatever is made on a connection (a statement, a
// transaction) is finalized or ended inside one hold of its lock, and
// SQLite's own mutex (serialized mode) is only a second line. Each file
// still has a single writer, so every write is atomic with respect to every
// other write.
//
// One more connection only checkpoints the index's WAL. The writer would
// otherwise copy the WAL back into the file (and sync both) inside whichever
// commit took the WAL past its mark, holding its lock all the while; a
// scan's writes instead have that done on this connection, outside the
// writer's lock, whenever they have grown the WAL by a part of that mark.
// A copy alone does not make the WAL start over while any read holds a
// snapshot of it, and clients that read back to back always hold one: so
// the scan's writes, at that mark, also have it emptied, which waits for
// the reads under way alone (see keep_index_wal_short).
//
// As the process ends, `close` copies both WALs into their files and closes
// every connection, so that the two files are whole on their own: a copy of
// state.sqlite3 alone holds every favourite. The state file comes first and
// needs only its own writer and the end of any read that holds an older
// snapshot of it (a read of the favourites, over in milliseconds): however
// long a scan writes or a search reads the index, the state file is whole
// when the process ends.
class LocalDatabase {
 public:
  LocalDatabase(SqliteConnection writer, SqliteConnection state_writer, std::vector<SqliteConnection> readers,
                SqliteConnection checkpointer, IndexOpenState index_open_state);
  ~LocalDatabase();
  LocalDatabase(const LocalDatabase&) = delete;
  LocalDatabase& operator=(const LocalDatabase&) = delete;

  IndexOpenState index_open_state() const { return index_open_state_; }

  // Store operations waiting for the writing connection while it is held;
  // a long write hands the connection over when there are any.
  std::uint64_t writers_waiting() const { return writer_.lock.waiting(); }

  // How the read-only connections are used at this moment.
  struct ReaderUse {
    std::size_t taken = 0;       // connections a read holds
    std::size_t long_reads = 0;  // of which long reads hold
    // Reads waiting for a connection to come free: every one that a read
    // of their kind may take is held.
    std::size_t waiting = 0;
    // Threads waiting for a connection's lock beside its holder (the close,
    // or the one caller that takes every reader).
    std::uint64_t waiting_for_a_lock = 0;
    // Whether long reads wait to begin while the index's WAL starts over.
    bool long_reads_held_back = false;
  };
  ReaderUse reader_use() const { return readers_.use(); }
  // Threads waiting for each writer's lock beside its holder.
  struct WriterWaits {
    std::uint64_t state = 0;  // the state file's writer
    std::uint64_t index = 0;  // the index's writer
  };
  WriterWaits writer_waits() const { return {state_writer_.lock.waiting(), writer_.lock.waiting()}; }

  NotedCancels& noted_cancels() { return noted_cancels_; }

  // Whether the index's WAL has grown enough since its last checkpoint for
  // a scan's write to have it checkpointed.
  bool index_checkpoint_due() const;
  // The size of the index's WAL, in frames (a page written each), from which
  // a scan's writes have it checkpointed: kIndexWalMarkFrames, unless a test
  // sets a smaller one to see in a few MiB what a large library does.
  void set_index_wal_mark(int frames) { index_wal_mark_.store(frames, std::memory_order_relaxed); }
  // Copies the index's WAL back into the file, on the checkpointing
  // connection, without waiting for any lock: nothing happens when another
  // thread is at it, or when the WAL has not grown since. Never called while
  // holding the writer's lock. Its failure is no failure of any operation:
  // the writer's own checkpoint at the mark is still there. A checkpoint
  // that could copy only part of the WAL (a reader held an older snapshot)
  // is tried again at the next call.
  void checkpoint_index_wal() noexcept;
  // Has the index's WAL start over: copies it whole into the file and
  // empties it (the file shrinks to nothing), on the checkpointing
  // connection under the writer's lock, once the reads that hold a snapshot
  // older than the last commit have ended. Quick reads go on meanwhile;
  // long reads (searches) wait to begin, since one that began before the
  // copy is complete would hold the WAL as those under way do. So the wait
  // lasts as long as the longest long read under way, and then no more than
  // kIndexWalRestartGrace; this process's writes wait for it in the
  // writer's queue. Its wait gives up at once when another thread queues
  // for the writer, when a cancel has been noted, or when the process is
  // ending; its copy, once begun, runs to its end unless the index's
  // write-out before a restart or the close cuts it (see CopyCut), and is
  // not begun while either wants it cut. Answers whether the WAL is empty
  // now. Never called while holding a connection's lock.
  bool restart_index_wal() noexcept;
  // What a scan's write does once it has let the writer go: when the
  // index's WAL has passed its mark, copies what no read needs
  // (checkpoint_index_wal) and has it start over (restart_index_wal).
  // However the reads overlap, the WAL then never holds much more than its
  // mark and the write that passed it: a read holds an old snapshot for the
  // length of one read only, while the WAL would otherwise start over only
  // at a moment when no read at all held any snapshot of it. A restart
  // that could not be had is tried again once the WAL has grown by
  // another mark.
  void keep_index_wal_short() noexcept;

  // Ends this process's use of the files, by `deadline`. The state file
  // first, on its own: under the lock of its writer, its WAL is copied
  // whole into it and emptied, and its writer closed (later favourites and
  // settings fail with storage.database_lock_failed), whatever holds the
  // index's connections meanwhile. Then the index: under the lock of the
  // writer (queued for from the start, so that a long write hands it over
  // at its next step) the cancels noted while the writer was held are
  // written; then under the lock of every reader too (each queued for in
  // turn, in the readers' order) the readers are closed, the index's WAL
  // is copied whole once the checkpointer is free (its copy under way is
  // cut as the close queues for the writer, see CopyCut, and long reads
  // are held back from then on), and the writer goes
  // last: as the last connection of a file goes, SQLite removes its WAL
  // and shared-memory files. A copy is all or nothing: while a reader (of this process or
  // another) holds a snapshot older than the file's last commit, a try
  // copies nothing and the file alone stays what the last whole copy made
  // it. The state file's copy is tried again while the close waits for
  // each of the index's locks, so that a read of the favourites that
  // ends in time lets it through however long a search holds another
  // reader; both copies are tried in turn, again and again while another
  // process's reader keeps one busy. Every later lock then fails with
  // storage.database_lock_failed. Answers whether both WALs were copied
  // whole. A file whose connections' locks are not had by `deadline` is
  // left as a process killed at that moment leaves it (its WAL beside it),
  // and a later close does what is left; an index checkpoint that outlasts
  // the deadline on the checkpointing connection leaves the index's WAL
  // only.
  bool close(std::chrono::steady_clock::time_point deadline) noexcept;

 private:
  // The copies of the index's WAL on the checkpointing connection (a
  // scan's, beside the writer or under its lock as the WAL starts over),
  // which the index's write-out before a restart and the close cut short:
  // each wants the cut before it queues for the index's writer, and keeps
  // wanting it for as long as it needs the WAL to itself. The copy under way
  // is interrupted (see SqliteConnection::checkpoint_wal_whole: the WAL
  // stays whole, and the next copy makes every page again) and none begins
  // meanwhile, so neither waits, holding nothing, for a copy that its own
  // makes again, nor is a copy left running into the exec.
  class CheckpointerCopies;
  class CopyCut {
   public:
    CopyCut() = default;
    explicit CopyCut(CheckpointerCopies& copies);
    ~CopyCut();
    CopyCut(CopyCut&& other) noexcept : copies_(std::exchange(other.copies_, nullptr)) {}
    CopyCut& operator=(CopyCut&&) = delete;
    CopyCut(const CopyCut&) = delete;
    CopyCut& operator=(const CopyCut&) = delete;

   private:
    CheckpointerCopies* copies_ = nullptr;
  };

 public:
  // The lock of one file's writer, kept by a restart from its write-out of
  // that file until the hold goes (the exec ends it with the process image;
  // a restart given up lets it go): nothing commits to the file meanwhile,
  // so that its WAL stays as empty as the write-out left it and no commit
  // is cut by the exec; the index's hold also keeps its WAL's copies cut
  // (see CopyCut), so that none runs into the exec either. Empty when the
  // lock was not had in time. The library outlives it.
  class WriterHold {
   public:
    WriterHold() = default;
    ~WriterHold() {
      if (lock_ != nullptr) lock_->unlock();
    }
    WriterHold(WriterHold&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), cut_(std::move(other.cut_)) {}
    WriterHold& operator=(WriterHold&&) = delete;
    WriterHold(const WriterHold&) = delete;
    WriterHold& operator=(const WriterHold&) = delete;
    bool holds() const { return lock_ != nullptr; }

   private:
    friend class LocalDatabase;
    WriterHold(FairLock& lock, CopyCut cut) : lock_(&lock), cut_(std::move(cut)) {}
    FairLock* lock_ = nullptr;
    CopyCut cut_;  // goes after the lock
  };
  struct JournalWrittenOut {
    bool emptied = false;  // the WAL was copied whole into its file and emptied
    WriterHold writer;
  };

  // Before this process image is replaced by a new start of the program,
  // which opens both files anew, one call for each file (the state file's
  // first, then the index's), so that the restart can look for a stop in
  // between: under the lock of the file's writer, its WAL is copied whole
  // into it and emptied (the state file's on its own writer, the index's on
  // the checkpointing connection), and the writer's lock is kept, in the
  // answer, so that nothing commits after the copy. A new image that finds
  // frames in a WAL counts every one of them as still to be copied, however
  // much of it this image copied already, and its close (which a stop that
  // waited through the exec leaves little time) would copy and sync them
  // all again.
  //
  // The writer is waited for while its holder's work takes (a commit's
  // sync), until `deadline` or the end of the process (see
  // set_database_waits_give_up_when), whichever comes first; an answer that
  // holds nothing then, for the restart to be called off or given up, and
  // never to be made with the writer free. The index's write-out first cuts
  // the copy of its WAL that a scan may be making (see CopyCut), which
  // otherwise gives way to a thread waiting for the writer only while it
  // waits for a read itself; the sync under way cannot be cut, and is
  // waited for. After a restart of the WAL that it cut, its own copy makes
  // the file whole alone: that restart had waited for every read older than
  // the last commit, and nothing commits while the writer is held. Only the
  // waits for locks are bound by
  // `deadline`: the copy is tried whenever they end, and its syncs take
  // what the disk takes. Nothing is closed: once the hold goes, everything
  // goes on as before. A WAL that a read or another process keeps busy past
  // a short patience stays as it is, for the new image to copy; its writer
  // is held all the same, as is a poisoned library's (nothing commits on
  // it). A closed library is neither written out nor held.
  JournalWrittenOut write_out_state_journal(std::chrono::steady_clock::time_point deadline) noexcept;
  JournalWrittenOut write_out_index_journal(std::chrono::steady_clock::time_point deadline) noexcept;

 private:
  friend class DatabaseConnectionGuard;
  friend Result<DatabaseConnectionGuard> lock_database_connection(LocalDatabase& database);
  friend Result<DatabaseConnectionGuard> lock_database_reader(LocalDatabase& database);
  friend Result<DatabaseConnectionGuard> lock_database_reader_for_long_read(LocalDatabase& database);
  friend Result<std::vector<DatabaseConnectionGuard>> lock_every_database_reader(LocalDatabase& database);
  friend Result<DatabaseConnectionGuard> lock_state_writer(LocalDatabase& database);
  friend Result<std::optional<DatabaseConnectionGuard>> try_lock_database_connection(LocalDatabase& database);

  struct Side {
    explicit Side(SqliteConnection c) : connection(std::move(c)) {}
    FairLock lock;
    SqliteConnection connection;
    // Set by close, under the lock; never cleared.
    std::atomic<bool> closed{false};
  };

  // The read-only connections, each a Side of its own, and which of them a
  // read has taken. A read takes a connection here first, then its lock:
  // the lock alone is what `close` takes.
  class Readers {
   public:
    explicit Readers(std::vector<SqliteConnection> connections);
    // Waits until a connection is free that a read of `kind` may take,
    // and takes it; its index.
    std::size_t take(ReadKind kind);
    void give_back(std::size_t index, ReadKind kind);
    // Takes every connection, each as it comes free, as a quick read: the
    // one caller that takes them all then takes their locks.
    void take_every();
    Side& side(std::size_t index) { return *sides_[index]; }
    std::size_t size() const { return sides_.size(); }
    ReaderUse use() const;
    // While held back (by any holder), a long read waits before it takes
    // a connection; quick reads go on as ever.
    class LongReadsHeldBack {
     public:
      explicit LongReadsHeldBack(Readers& readers) : readers_(readers) { readers_.hold_back_long_reads(true); }
      ~LongReadsHeldBack() { readers_.hold_back_long_reads(false); }
      LongReadsHeldBack(const LongReadsHeldBack&) = delete;
      LongReadsHeldBack& operator=(const LongReadsHeldBack&) = delete;

     private:
      Readers& readers_;
    };
    std::size_t long_reads() const;
    // Under every lock: closes every connection.
    void close_every();

   private:
    std::vector<std::unique_ptr<Side>> sides_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<bool> taken_;     // guarded by mutex_
    std::size_t long_reads_ = 0;  // guarded by mutex_
    std::size_t waiting_ = 0;     // guarded by mutex_
    std::size_t long_reads_held_back_ = 0;  // holders; guarded by mutex_
    void hold_back_long_reads(bool held);
  };

  static Result<DatabaseConnectionGuard> lock_side(LocalDatabase& database, Side& side);
  static Result<std::optional<DatabaseConnectionGuard>> try_lock_side(LocalDatabase& database, Side& side);
  static Result<DatabaseConnectionGuard> lock_reader(LocalDatabase& database, ReadKind kind);
  static Result<std::vector<DatabaseConnectionGuard>> lock_every_reader(LocalDatabase& database);

  static int on_writer_commit(void* database, sqlite3* connection, const char* schema, int frames);
  // Under the writer's lock and checkpointing_, once the index's WAL was
  // emptied: the next commit writes it from its start.
  void note_index_wal_emptied();
  // Whether a holder of the side's lock may use its connection no more.
  bool unusable(const Side& side) const { return poisoned_ || side.closed; }

  Side writer_;
  Side state_writer_;
  Readers readers_;
  // Once set, never cleared: an abnormal end of a holder of either lock
  // fails every later operation of both.
  std::atomic<bool> poisoned_{false};
  // Whether the state file's WAL was copied whole by the close that closed
  // its writer.
  bool state_copied_whole_ = false;  // guarded by state_writer_.lock
  IndexOpenState index_open_state_;

  // Who may copy on the checkpointing connection: a copy begins only while
  // no cut is wanted, and a cut wanted while one runs interrupts it.
  class CheckpointerCopies {
   public:
    // One copy on the checkpointer (its holder's, under checkpointing_),
    // from its beginning to its return; not begun while a cut is wanted.
    class Copy {
     public:
      Copy(CheckpointerCopies& copies, SqliteConnection& checkpointer);
      ~Copy();
      Copy(const Copy&) = delete;
      Copy& operator=(const Copy&) = delete;
      bool begun() const { return begun_; }

     private:
      CheckpointerCopies& copies_;
      SqliteConnection& checkpointer_;
      bool begun_ = false;
    };

   private:
    friend class CopyCut;
    void want_cut();
    void unwant_cut();

    std::mutex mutex_;
    // The checkpointer's handle while a copy runs on it: its holder keeps
    // the connection open meanwhile.
    sqlite3* copying_ = nullptr;  // guarded by mutex_
    int cuts_wanted_ = 0;         // guarded by mutex_
    bool interrupted_ = false;    // the copy under way was; guarded by mutex_
  };

  std::timed_mutex checkpointing_;
  SqliteConnection checkpointer_;         // guarded by checkpointing_
  CheckpointerCopies checkpointer_copies_;
  int frames_at_last_checkpoint_ = 0;     // guarded by checkpointing_
  std::atomic<int> index_wal_frames_{0};  // after the writer's last commit to the index
  std::atomic<int> index_wal_mark_;
  // The WAL's size from which the next restart is tried, past a failed one;
  // written under the writer's lock and checkpointing_.
  std::atomic<int> next_restart_frames_{0};

  NotedCancels noted_cancels_;
};

// Holds one connection's lock; the connection is reached only through it.
// Everything made on the connection under the hold ends before the hold does
// (declared inside the holder's scope, or owned by what owns the guard and
// finalized before it lets go); the builds with checks stop where a hold
// ends on a connection that still has a statement or a transaction. A guard
// that is destroyed by an exception leaving its holder's scope poisons the
// database for the rest of the process.
class DatabaseConnectionGuard {
 public:
  ~DatabaseConnectionGuard();
  DatabaseConnectionGuard(const DatabaseConnectionGuard&) = delete;
  DatabaseConnectionGuard& operator=(const DatabaseConnectionGuard&) = delete;
  DatabaseConnectionGuard(DatabaseConnectionGuard&& other) noexcept;
  DatabaseConnectionGuard& operator=(DatabaseConnectionGuard&&) = delete;

  SqliteConnection& connection() { return side_->connection; }
  // Lets the lock go (nothing made on the connection may be alive), runs
  // `while_released` (when given) and queues for the lock again behind the
  // threads already waiting;
  // storage.database_lock_failed when the database was poisoned meanwhile,
  // the guard then holding nothing.
  Status hand_over(void (*while_released)(LocalDatabase&) = nullptr);

 private:
  friend class LocalDatabase;
  struct TakenReader {
    std::size_t index;
    ReadKind kind;
  };
  DatabaseConnectionGuard(LocalDatabase& database, LocalDatabase::Side& side,
                          std::optional<TakenReader> reader = std::nullopt);
  // Lets the lock go and gives a reader back to the others.
  void release();
  // Lets the lock go alone: a reader stays taken.
  void unlock();
  void require_bare_connection() const;

  LocalDatabase* database_;
  LocalDatabase::Side* side_;
  bool owns_ = false;
  int exceptions_at_entry_;
  // A read-only connection, taken from the readers until release.
  std::optional<TakenReader> reader_;
};

// The writing connection: waits for its lock; a poisoned database gives
// storage.database_lock_failed and the lock is released again at once.
Result<DatabaseConnectionGuard> lock_database_connection(LocalDatabase& database);
// The writing connection when nobody holds it or waits for it; none
// otherwise, without waiting.
Result<std::optional<DatabaseConnectionGuard>> try_lock_database_connection(LocalDatabase& database);
// A read-only connection for a quick read: the first that is free. Long
// reads always leave some, so it waits only while other quick reads hold
// every one; a poisoned database fails as above.
Result<DatabaseConnectionGuard> lock_database_reader(LocalDatabase& database);
// A read-only connection for a long read (a search, a conversation's
// indexed text), waiting while kLongReadsAtOnce long reads hold theirs, and
// while the index's WAL starts over (see restart_index_wal).
Result<DatabaseConnectionGuard> lock_database_reader_for_long_read(LocalDatabase& database);
// Every read-only connection at once: to set something on all of them (a
// trace, in the tests). Every connection is taken first, each as it comes
// free, and then their locks in the readers' order, as the close takes
// them: a caller that held one connection's lock while it waited for
// another connection to come free could wait for a close that holds that
// one's lock and waits for the first. One caller at a time: two would
// each wait for what the other has taken.
Result<std::vector<DatabaseConnectionGuard>> lock_every_database_reader(LocalDatabase& database);
// The connection that writes the state file alone (favourites, settings),
// the same way.
Result<DatabaseConnectionGuard> lock_state_writer(LocalDatabase& database);

// Opens the state file, checks its identity, decides the index file's fate
// (reuse, create, replace), configures the connection, creates missing schemas
// and attaches the index as `idx`. Called once at start-up. Whose file it is
// is decided by the application id before the version is looked at: a file
// without our id that has a version or tables of its own is another
// program's database and is refused, never written into or deleted.
//
// Both files are judged on read-only connections before any connection that
// could write them exists, so another program's unfinished transaction is
// never rolled back. A file that another process holds locked past the busy
// timeout, or that holds a hot journal and is not ours, ends the open with
// storage.database_busy and stays as it is; a hot journal of ours is rolled
// back by SQLite. Only an index shown to be ours, or a file whose header is
// not SQLite's, is ever replaced. Files created here are the owner's alone.
//
// Last, the state file's own writer and the read-only connections are
// opened on the files, and their identities are checked again on each
// before it answers anything.
Result<std::shared_ptr<LocalDatabase>> open_local_databases(const std::filesystem::path& state_path,
                                                            const std::filesystem::path& index_path);

// While another program holds a database file, a connection waits for it
// up to the busy timeout (5 s). Once `ending` (none: never) answers true,
// every such wait gives up at once: a process that is ending does not wait
// out another program's lock. Set once, for the whole process.
void set_database_waits_give_up_when(bool (*ending)());

// The state file's application_id, then its user_version, against this
// version's; a file without a version is new only when it holds no schema
// object.
Status check_state_database_identity(SqliteConnection& connection);
// Deletes one file of an incompatible index; an absent file is no failure.
Status remove_incompatible_index_file(const std::filesystem::path& file);
Status set_wal_journal_mode(SqliteConnection& connection);

// PRAGMA [schema.]name, column 0 of the first row as a signed 32-bit integer.
// `name` and `schema` are this program's own words, never outside text.
SqliteResult<std::int32_t> read_pragma_integer(const SqliteConnection& connection,
                                               std::optional<std::string_view> schema, std::string_view name);

}  // namespace quendrel
