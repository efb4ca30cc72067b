// Notes of the single saves under way, kept in the data folder: a save
// writes its bytes to a temporary file beside its target, in whatever folder
// the user chose, and a process killed in the middle leaves that file there.
// Nothing else would ever know where to look for it, so each save first
// notes the temporary file's path in a file of its own in the data folder
// (".save-PID-N", named after the process like the temporary itself), and
// removes the note once the temporary is gone. A start removes what the
// notes of ended processes name, then the notes; and so for the notes of
// this process's id that this image does not hold, which the image before a
// restart left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/leftover_files.h"

namespace quendrel::shell {

// The temporary file's name for a target named `name`: ".NAME.part-PID-N",
// NAME shortened at its end, between two characters, where the whole would
// not fit in one file name (a start knows it by ".part-PID-N" alone, as it
// knew the names of older builds).
std::string temporary_save_name(std::string_view name, std::uint64_t process_id, std::uint64_t serial);

// One note, removed when it goes. Holds no note when it could not be
// written: the save goes on without one.
class SaveNote {
 public:
  SaveNote() = default;
  // Notes `temporary` (an absolute path) in `folder`.
  SaveNote(const std::filesystem::path& folder, const std::filesystem::path& temporary, std::uint64_t serial);
  ~SaveNote();
  SaveNote(SaveNote&& other) noexcept;
  SaveNote& operator=(SaveNote&&) = delete;
  SaveNote(const SaveNote&) = delete;
  SaveNote& operator=(const SaveNote&) = delete;

  // The note's own path; none when no note was written.
  const std::optional<std::filesystem::path>& path() const { return note_; }

 private:
  std::optional<std::filesystem::path> note_;
  // Let go once the note is removed.
  fs::TemporaryInUse in_use_;
};

// What a save that the end gave up had made: its temporary file, once made,
// and its note, once written.
struct MadeBySave {
  std::optional<std::filesystem::path> temporary;
  std::optional<std::filesystem::path> note;
};

// What the end removes of the saves it gave up, on a thread of its own: a
// removal that a slow disk holds up holds up nothing but a wait for it
// (neither the saves' answers nor the databases' close). A save's job may
// end before the removal comes to it, removing its temporary file and then
// its note, after which its temporary file's name may be anyone's: a
// temporary file is removed only while the save's note is still there and
// names it, and a save without a note leaves its temporary file to its job.
class SaveRemoval {
 public:
  // Nothing to remove.
  SaveRemoval() = default;
  // Removes each save's temporary file as said above, then its note.
  explicit SaveRemoval(std::vector<MadeBySave> made);

  // Waits until everything is removed or until `deadline` (the largest
  // value: without a deadline); true when everything is. A removal whose
  // thread could not be started is made here, whatever the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  // Shared with the thread, which may outlive this object.
  struct Progress {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;  // under mutex
  };
  std::shared_ptr<Progress> progress_;
  std::vector<MadeBySave> unremoved_;  // when no thread could be started
};

// The saves of this process under way, as its end sees them. A save makes
// its temporary file and puts it in place only under its own lock, and only
// while the end has not given it up; the end gives up each one that has not
// put its file in place by then and takes what it made, for a SaveRemoval to
// remove (the save's own thread may sit in a slow disk's call until the
// process is gone), so that nothing of it stays. One save's slow file call
// holds up no other: the end settles the others meanwhile, and the busy one,
// given up all the same, deals with it as it comes out of its call.
class LiveSaves {
 public:
  // How a save was left by the end: given up (nothing of it is anywhere
  // once the end's removal is through), or its file put in place already.
  enum class Outcome { given_up, in_place };
  using Answer = std::function<void(Outcome)>;

  class Save {
   public:
    // Makes the temporary file by `make`, which answers 0 or the error
    // number of its failure; the save's note, when it has one, names it.
    // ECANCELED, with nothing made, once the save is given up (a file made
    // while the end gave the save up is removed here).
    int make_temporary(const std::filesystem::path& temporary,
                       const std::optional<std::filesystem::path>& note, const std::function<int()>& make);
    // Puts the file in place by `rename`, which answers as `make` does;
    // ECANCELED, with nothing renamed, once the save is given up.
    int put_in_place(const std::function<int()>& rename);
    bool given_up() const { return given_up_.load(); }

   private:
    friend class LiveSaves;
    explicit Save(Answer answer) : answer_(std::move(answer)) {}

    // Held across the save's own file calls, and by the end as it settles
    // the save.
    std::mutex lock_;
    Answer answer_;                                   // called by the end alone
    std::atomic<bool> given_up_{false};               // set by the end
    bool in_place_ = false;                           // under lock_
    std::optional<std::filesystem::path> temporary_;  // under lock_, once made
    std::optional<std::filesystem::path> note_;       // under lock_
  };

  // A save under way, whom the end answers through `answer` should it
  // settle the save; none once the end has given the saves up.
  std::shared_ptr<Save> begin(Answer answer);
  // Gives up every save under way that has not put its file in place and
  // answers each save it settles with how it was left; later saves are
  // refused. A save in the middle of a file call is waited for no longer
  // than `deadline`, and is then given up without an answer (its job
  // answers). Touches no file: what the saves it settled as given up made
  // is answered, for a SaveRemoval.
  [[nodiscard]] std::vector<MadeBySave> give_up_all(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex lock_;
  bool ended_ = false;                      // under lock_
  std::vector<std::weak_ptr<Save>> saves_;  // under lock_
};

// Removes, in `folder`, the notes of processes that no longer run and the
// temporary files they name. A note is trusted only to name a regular file
// whose name is a temporary save name of the note's own process and serial;
// anything else it says is left alone.
void remove_leftover_saves(const std::filesystem::path& folder);

}  // namespace quendrel::shell
