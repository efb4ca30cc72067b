#include "platform/shell/save_notes.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include "platform/fs/file_descriptor.h"
#include "platform/fs/leftover_files.h"
#include "platform/fs/temporary_names.h"

namespace quendrel::shell {
namespace {

constexpr std::string_view kNotePrefix = ".save-";
constexpr std::string_view kPart = ".part-";
// A path, with room to spare.
constexpr std::size_t kLongestNote = 8192;

// The decimal number `text` is, written the one way (no sign, no leading zero).
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || std::to_string(value) != text) {
    return std::nullopt;
  }
  return value;
}

struct Owner {
  std::uint64_t process_id = 0;
  std::uint64_t serial = 0;
};

// "PID-N" at the end of a name.
std::optional<Owner> owner_suffix(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto process_id = whole_number(text.substr(0, dash));
  auto serial = whole_number(text.substr(dash + 1));
  if (!process_id || !serial) return std::nullopt;
  return Owner{*process_id, *serial};
}

std::optional<Owner> note_owner(std::string_view name) {
  if (!name.starts_with(kNotePrefix)) return std::nullopt;
  return owner_suffix(name.substr(kNotePrefix.size()));
}

std::string note_name(std::uint64_t process_id, std::uint64_t serial) {
  return std::string(kNotePrefix) + std::to_string(process_id) + "-" + std::to_string(serial);
}

// Whether `name` is a temporary save name of that process and serial.
bool is_temporary_of(std::string_view name, const Owner& owner) {
  const std::size_t part = name.rfind(kPart);
  if (!name.starts_with('.') || part == std::string_view::npos || part < 2) return false;
  auto suffix = owner_suffix(name.substr(part + kPart.size()));
  return suffix && suffix->process_id == owner.process_id && suffix->serial == owner.serial;
}

std::optional<std::string> read_note(const std::filesystem::path& note) {
  fs::UniqueFd fd(::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(kLongestNote + 1, '\0');
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
    if (length > kLongestNote) return std::nullopt;
  }
  text.resize(length);
  return text;
}

// The job of a save removes its temporary file before its note: while the
// note is there and names the file, the file is still the save's.
void remove_made(const std::vector<MadeBySave>& made) {
  for (const MadeBySave& save : made) {
    if (!save.note) continue;
    if (save.temporary && read_note(*save.note) == save.temporary->native()) {
      fs::remove_if_regular_file(*save.temporary);
    }
    fs::remove_if_regular_file(*save.note);
  }
}

}  // namespace

std::string temporary_save_name(std::string_view name, std::uint64_t process_id, std::uint64_t serial) {
  const std::string owner = std::string(kPart) + std::to_string(process_id) + "-" + std::to_string(serial);
  return "." + std::string(fs::name_leaving_room(name, 1 + owner.size())) + owner;
}

SaveNote::SaveNote(const std::filesystem::path& folder, const std::filesystem::path& temporary,
                   std::uint64_t serial) {
  const std::filesystem::path note = folder / note_name(static_cast<std::uint64_t>(::getpid()), serial);
  // Held in use while it is there: a sweep of the notes leaves it alone,
  // while it takes one that an earlier image of this process left.
  fs::TemporaryInUse in_use(note.filename().native());
  fs::UniqueFd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  if (!fs::write_all(fd.get(), temporary.native()) || !fd.close()) {
    ::unlink(note.c_str());
    return;
  }
  note_ = note;
  in_use_ = std::move(in_use);
}

SaveNote::~SaveNote() {
  if (note_) ::unlink(note_->c_str());
}

SaveNote::SaveNote(SaveNote&& other) noexcept
    : note_(std::exchange(other.note_, std::nullopt)), in_use_(std::move(other.in_use_)) {}

SaveRemoval::SaveRemoval(std::vector<MadeBySave> made) {
  if (made.empty()) return;
  auto progress = std::make_shared<Progress>();
  try {
    // The thread has its own copy: should it not start, what to remove is
    // still here for the waiter.
    std::thread thread([progress, made] {
      remove_made(made);
      {
        const std::lock_guard<std::mutex> hold(progress->mutex);
        progress->done = true;
      }
      progress->ended.notify_all();
    });
    pthread_setname_np(thread.native_handle(), "save-removal");
    thread.detach();
    progress_ = std::move(progress);
  } catch (...) {
    unremoved_ = std::move(made);
  }
}

bool SaveRemoval::wait_until(std::chrono::steady_clock::time_point deadline) {
  remove_made(unremoved_);
  unremoved_.clear();
  if (!progress_) return true;
  std::unique_lock<std::mutex> hold(progress_->mutex);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    progress_->ended.wait(hold, [&] { return progress_->done; });
    return true;
  }
  return progress_->ended.wait_until(hold, deadline, [&] { return progress_->done; });
}

int LiveSaves::Save::make_temporary(const std::filesystem::path& temporary,
                                    const std::optional<std::filesystem::path>& note,
                                    const std::function<int()>& make) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (given_up_) return ECANCELED;
    note_ = note;
    // Noted only once made: a file that was at that name already (an
    // earlier process's, whose process id and serial were the same) is
    // none of this save's, and the end leaves it.
    const int error = make();
    if (error != 0) return error;
    if (!given_up_) {
      temporary_ = temporary;
      return 0;
    }
  }
  // Given up while it made the file (the end went on without this busy
  // save): what it made goes at once.
  ::unlink(temporary.c_str());
  return ECANCELED;
}

int LiveSaves::Save::put_in_place(const std::function<int()>& rename) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (given_up_) return ECANCELED;
  const int error = rename();
  in_place_ = error == 0;
  return error;
}

std::shared_ptr<LiveSaves::Save> LiveSaves::begin(Answer answer) {
  std::shared_ptr<Save> save(new Save(std::move(answer)));
  const std::lock_guard<std::mutex> hold(lock_);
  if (ended_) return nullptr;
  std::erase_if(saves_, [](const std::weak_ptr<Save>& save) { return save.expired(); });
  saves_.push_back(save);
  return save;
}

std::vector<MadeBySave> LiveSaves::give_up_all(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::weak_ptr<Save>> taken;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
    taken.swap(saves_);
  }
  std::vector<std::shared_ptr<Save>> pending;
  for (const std::weak_ptr<Save>& weak : taken) {
    if (std::shared_ptr<Save> save = weak.lock()) pending.push_back(std::move(save));
  }
  std::vector<MadeBySave> made;
  // The save is settled under its own lock, which it holds across its file
  // calls; what it made is taken out, for a removal after the locks.
  const auto settle = [&made](Save& save) -> std::optional<Outcome> {
    const std::unique_lock<std::mutex> hold(save.lock_, std::try_to_lock);
    if (!hold.owns_lock()) return std::nullopt;
    if (save.in_place_) return Outcome::in_place;
    save.given_up_ = true;
    MadeBySave taken;
    taken.temporary.swap(save.temporary_);
    taken.note.swap(save.note_);
    if (taken.temporary || taken.note) made.push_back(std::move(taken));
    return Outcome::given_up;
  };
  std::vector<std::pair<std::shared_ptr<Save>, Outcome>> settled;
  // A save in the middle of a file call (the making of its temporary file,
  // or its rename) is waited for until the deadline, the others settled
  // meanwhile.
  for (;;) {
    std::erase_if(pending, [&](const std::shared_ptr<Save>& save) {
      const std::optional<Outcome> outcome = settle(*save);
      if (outcome) settled.emplace_back(save, *outcome);
      return outcome.has_value();
    });
    if (pending.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One still in its call is given up all the same: coming out of it, a
  // file it made it removes itself, and one it renamed is in place; its
  // job answers which. Should the process end first, a later start removes
  // what it made by its note.
  for (const std::shared_ptr<Save>& save : pending) save->given_up_ = true;
  // Answered outside the locks: an answer goes to the page's bridge. The
  // answers go before the removal, which a slow disk may hold up.
  for (auto& [save, outcome] : settled) {
    try {
      if (save->answer_) save->answer_(outcome);
    } catch (...) {
      // The page's call is then answered as a dropped answer is.
    }
  }
  return made;
}

void remove_leftover_saves(const std::filesystem::path& folder) {
  const auto owner_of = [](std::string_view name) -> std::optional<std::uint64_t> {
    auto owner = note_owner(name);
    return owner ? std::optional<std::uint64_t>(owner->process_id) : std::nullopt;
  };
  for (const std::string& name : fs::leftover_temporary_files(folder, owner_of)) {
    const std::filesystem::path note = folder / name;
    const std::optional<Owner> owner = note_owner(name);
    if (auto text = read_note(note); owner && text) {
      const std::filesystem::path temporary(*text);
      if (temporary.is_absolute() && is_temporary_of(temporary.filename().native(), *owner)) {
        fs::remove_if_regular_file(temporary);
      }
    }
    fs::remove_if_regular_file(note);
  }
}

}  // namespace quendrel::shell
