#include "lib/setup.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/repository.h"
#include "lib/startup_alerts.h"
#include "platform/fs/private_folder.h"
#include "platform/shell/folders.h"
#include "platform/threads/background_threads.h"

namespace quendrel {
namespace {

enum class OpenFailureRoute { newer_state_alert, compatibility_alert, fail };

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

OpenFailureRoute route_open_failure(std::string_view code) {
  if (code == "storage.state_database_created_by_newer_version") return OpenFailureRoute::newer_state_alert;
  if (ends_with(code, "_database_created_by_newer_version") ||
      ends_with(code, "_database_requires_migration") || ends_with(code, "_database_identity_mismatch")) {
    return OpenFailureRoute::compatibility_alert;
  }
  return OpenFailureRoute::fail;
}

// Why a start is refused the data folder, as the user reads it.
std::string instance_lock_refusal_text(const std::filesystem::path& folder,
                                       const fs::FolderLockRefusal& refusal) {
  if (refusal.kind == fs::FolderLockRefusal::Kind::held_elsewhere) {
    std::string holder = refusal.holder ? " (process " + std::to_string(*refusal.holder) + ")" : "";
    return "another Quendrel" + holder + " is already running on the data folder " + folder.string() +
           "; only one Quendrel at a time can use a data folder";
  }
  return "the lock of the data folder " + folder.string() +
         " cannot be taken: " + fs::folder_lock_refusal_text(refusal);
}

tl::expected<void, std::string> start_alert(shell::ShellApp& app, std::string_view thread_name,
                                            std::function<void()> body) {
  app.withhold_serving();
  if (app.has_window(shell::kMainWindowLabel)) app.hide_window(shell::kMainWindowLabel);
  if (!spawn_named_thread(std::string(thread_name), std::move(body))) {
    return tl::unexpected("the thread " + std::string(thread_name) + " could not be started");
  }
  return {};
}

// A restart's write-out of one of the library's files. What it answers
// holds that file's writer, and the library with it, until the restart
// lets it go.
using JournalWriteOut = LocalDatabase::JournalWrittenOut (LocalDatabase::*)(
    std::chrono::steady_clock::time_point deadline) noexcept;
shell::ShellApp::RestartWriteOut journal_write_out(std::shared_ptr<LocalDatabase> database,
                                                   JournalWriteOut write_out) {
  return [database = std::move(database), write_out](std::chrono::steady_clock::time_point deadline) {
    LocalDatabase::JournalWrittenOut written = ((*database).*write_out)(deadline);
    // The writer goes before the library.
    struct Held {
      std::shared_ptr<LocalDatabase> database;
      LocalDatabase::WriterHold writer;
    };
    if (!written.writer.holds()) return std::shared_ptr<void>();
    return std::shared_ptr<void>(std::make_shared<Held>(Held{database, std::move(written.writer)}));
  };
}

}  // namespace

SetupEnvironment SetupEnvironment::from_process() {
  SetupEnvironment environment;
  environment.app_data_folder = shell::app_data_folder;
  environment.profile_folder = shell::profile_folder;
  if (const char* value = std::getenv(std::string(kClaudeConfigVariable).c_str())) {
    environment.claude_config_dir = std::string(value);
  }
  return environment;
}

FolderResult claude_projects_dir(const std::optional<std::string>& claude_config_dir,
                                 const std::function<FolderResult()>& profile_folder) {
  if (claude_config_dir) return std::filesystem::path(*claude_config_dir) / "projects";
  auto profile = profile_folder();
  if (!profile) return tl::unexpected(std::move(profile.error()));
  return *profile / ".claude" / "projects";
}

tl::expected<SourceRoots, std::string> resolve_source_roots(const SetupEnvironment& environment) {
  auto profile = environment.profile_folder();
  if (!profile) return tl::unexpected(std::move(profile.error()));
  SourceRoots roots;
  roots.codex_root = *profile / ".codex" / "sessions";
  roots.antigravity_root = *profile / ".gemini" / "antigravity-cli";
  auto claude = claude_projects_dir(environment.claude_config_dir, [&] { return FolderResult(*profile); });
  if (!claude) return tl::unexpected(std::move(claude.error()));
  roots.claude_code_root = std::move(*claude);
  return roots;
}

tl::expected<PreparedStart, std::string> prepare_application(shell::ShellApp& app,
                                                             const SetupEnvironment& environment) {
  // A stop that comes while a database is waited for gives the wait up.
  set_database_waits_give_up_when(&background_stop_requested);
  auto folder = environment.app_data_folder();
  if (!folder) return tl::unexpected(std::move(folder.error()));
  // The library holds the text of every transcript: only its owner may read it.
  if (auto created = fs::create_private_directories(*folder); !created) {
    return tl::unexpected("the application data folder " + folder->string() + " could not be created: " +
                          std::generic_category().message(created.error().system_code));
  }
  const std::filesystem::path state_path = *folder / kStateDatabaseFileName;
  const std::filesystem::path index_path = *folder / kIndexDatabaseFileName;
  // One Quendrel per data folder, for the life of the process: a second one
  // would mark the first one's running scan interrupted and scan beside it.
  // Taken before any database is opened, so a refused start writes nothing;
  // and on the folder itself, so that no file in it, deleted or replaced,
  // can let a second one in.
  if (auto locked = app.hold_instance_lock(*folder, kInstanceLockFileName); !locked) {
    return tl::unexpected(instance_lock_refusal_text(*folder, locked.error()));
  }
  // Held alone now: what saves of killed processes left goes.
  app.note_saves_in(*folder);

  PreparedStart prepared;
  prepared.folder = *folder;
  auto database = open_local_databases(state_path, index_path);
  if (!database) {
    prepared.open_failure = std::move(database.error());
    return prepared;
  }
  // A clean end leaves both files whole, without their WALs; a restart
  // leaves the WALs empty, for the new image's end to find nothing to copy,
  // one file at a time, the state file first, with nothing written to
  // either after its copy.
  app.at_end([database = *database](std::chrono::steady_clock::time_point deadline) { database->close(deadline); });
  app.before_restart(journal_write_out(*database, &LocalDatabase::write_out_state_journal));
  app.before_restart(journal_write_out(*database, &LocalDatabase::write_out_index_journal));
  prepared.index_rebuilt = (*database)->index_open_state() == IndexOpenState::Replaced;
  prepared.repository = std::make_shared<SqliteRepository>(std::move(*database));

  auto roots = resolve_source_roots(environment);
  if (!roots) return tl::unexpected(std::move(roots.error()));
  prepared.roots = std::move(*roots);

  // Runs the previous process left active are marked interrupted first. When
  // even that cannot be written (a full disk), start-up stops with the
  // storage error: served, such runs would hold every new scan.
  if (auto marked = mark_interrupted_processing_runs(*prepared.repository); !marked) {
    return tl::unexpected(structured_error_text(marked.error()));
  }
  return prepared;
}

tl::expected<void, std::string> finish_application_setup(shell::ShellApp& app, const SetupEnvironment& environment,
                                                         PreparedStart prepared) {
  if (prepared.open_failure) {
    StructuredError& error = *prepared.open_failure;
    const std::filesystem::path state_path = prepared.folder / kStateDatabaseFileName;
    switch (route_open_failure(error.code)) {
      case OpenFailureRoute::newer_state_alert:
        return start_alert(app, kNewerStateAlertThread,
                           [&app, state_path] { newer_state_alert_thread_main(app, state_path); });
      case OpenFailureRoute::compatibility_alert:
        return start_alert(app, kCompatibilityAlertThread, [&app, code = error.code] {
          database_compatibility_alert_thread_main(app, code);
        });
      case OpenFailureRoute::fail:
        break;
    }
    return tl::unexpected(structured_error_text(error));
  }

  const std::shared_ptr<SqliteRepository>& repository = prepared.repository;
  ApplicationCore core = build_application_core(repository, repository, repository, repository, repository,
                                                std::move(prepared.roots));
  core.scan_marker_path = prepared.folder / kScanMarkerFileName;
  core.index_rebuilt = prepared.index_rebuilt;

  UpdaterService service = build_updater_service(core, environment.updater);
  if (!start_updater_startup_check(app, service, environment.updater.startup_delay)) {
    return tl::unexpected("the thread " + std::string(kUpdaterStartupCheckThread) + " could not be started");
  }
  app.state().manage(std::make_shared<ApplicationCore>(std::move(core)));
  app.state().manage(std::make_shared<UpdaterService>(std::move(service)));
  return {};
}

tl::expected<void, std::string> setup_application(shell::ShellApp& app, const SetupEnvironment& environment) {
  auto prepared = prepare_application(app, environment);
  if (!prepared) return tl::unexpected(std::move(prepared.error()));
  return finish_application_setup(app, environment, std::move(*prepared));
}

}  // namespace quendrel
