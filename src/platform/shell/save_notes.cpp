#include "platform/shell/save_notes.h"

#include <fcntl.h>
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

}  // namespace

std::string temporary_save_name(std::string_view name, std::uint64_t process_id, std::uint64_t serial) {
  const std::string owner = std::string(kPart) + std::to_string(process_id) + "-" + std::to_string(serial);
  return "." + std::string(fs::name_leaving_room(name, 1 + owner.size())) + owner;
}

SaveNote::SaveNote(const std::filesystem::path& folder, const std::filesystem::path& temporary,
                   std::uint64_t serial) {
  const std::filesystem::path note = folder / note_name(static_cast<std::uint64_t>(::getpid()), serial);
  fs::UniqueFd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  if (!fs::write_all(fd.get(), temporary.native()) || !fd.close()) {
    ::unlink(note.c_str());
    return;
  }
  note_ = note;
}

SaveNote::~SaveNote() {
  if (note_) ::unlink(note_->c_str());
}

SaveNote::SaveNote(SaveNote&& other) noexcept : note_(std::exchange(other.note_, std::nullopt)) {}

int LiveSaves::Save::make_temporary(const std::filesystem::path& temporary,
                                    const std::optional<std::filesystem::path>& note,
                                    const std::function<int()>& make) {
  const std::lock_guard<std::mutex> hold(*lock_);
  if (given_up_) return ECANCELED;
  temporary_ = temporary;
  note_ = note;
  return make();
}

int LiveSaves::Save::put_in_place(const std::function<int()>& rename) {
  const std::lock_guard<std::mutex> hold(*lock_);
  if (given_up_) return ECANCELED;
  const int error = rename();
  in_place_ = error == 0;
  return error;
}

std::shared_ptr<LiveSaves::Save> LiveSaves::begin(Answer answer) {
  const std::lock_guard<std::mutex> hold(*lock_);
  if (ended_) return nullptr;
  std::erase_if(saves_, [](const std::weak_ptr<Save>& save) { return save.expired(); });
  std::shared_ptr<Save> save(new Save(lock_, std::move(answer)));
  saves_.push_back(save);
  return save;
}

void LiveSaves::give_up_all(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<std::shared_ptr<Save>, Outcome>> settled;
  {
    // A save's file call under way (it holds the lock) is waited for until
    // the deadline; one that outlasts it leaves what a later start removes
    // by its note.
    std::unique_lock<std::mutex> hold(*lock_, std::try_to_lock);
    while (!hold.owns_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      hold.try_lock();
    }
    ended_ = true;
    for (const std::weak_ptr<Save>& weak : saves_) {
      std::shared_ptr<Save> save = weak.lock();
      if (!save) continue;
      if (save->in_place_) {
        settled.emplace_back(std::move(save), Outcome::in_place);
        continue;
      }
      save->given_up_ = true;
      if (save->temporary_) fs::remove_if_regular_file(*save->temporary_);
      if (save->note_) fs::remove_if_regular_file(*save->note_);
      settled.emplace_back(std::move(save), Outcome::given_up);
    }
    saves_.clear();
  }
  // Answered outside the lock: an answer goes to the page's bridge.
  for (auto& [save, outcome] : settled) {
    try {
      if (save->answer_) save->answer_(outcome);
    } catch (...) {
      // The page's call is then answered as a dropped answer is.
    }
  }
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
