/*
 * Registers the updater's five commands in the command table. Each handler is given the host and
 * the updater service: four pass both or just the service on to an updater function, while the
 * last asks the host to open the download page. The page's address is compiled in, so a build that
 * lacks the setting stops at the #error below.
 */
#include "commands/updater_commands.h"

#ifndef QUENDREL_DESKTOP_DOWNLOAD_PAGE
#error "QUENDREL_DESKTOP_DOWNLOAD_PAGE names the download page; the build sets it"
#endif

namespace quendrel::commands {

std::string_view desktop_download_page() {
  // The view owns nothing, so the build setting has to expand to text that outlives the call, such
  // as a string literal.
  return QUENDREL_DESKTOP_DOWNLOAD_PAGE;
}

StructuredError browser_open_failed_error() {
  return new_structured_error("application.desktop_session_browser_open_failed", "application",
                              ErrorCategory::Io, "The system browser could not be opened", true);
}

void add_updater_commands(CommandTable& table) {
  table.add(service_command(
      "get_updater_status", CommandKind::sync, nullptr,
      [](CommandHost&, const UpdaterService& service) { return updater_status_snapshot(service); }));
  table.add(service_command(
      "check_for_updates", CommandKind::async, nullptr,
      [](CommandHost& app, const UpdaterService& service) { return run_update_check(service, app); }));
  table.add(service_command(
      "download_update", CommandKind::async, nullptr,
      [](CommandHost& app, const UpdaterService& service) { return download_pending_update(service, app); }));
  // Of the three asynchronous commands this alone supplies an error function; the other two pass
  // null.
  table.add(service_command(
      "install_update", CommandKind::async, updater_install_task_failed_error,
      [](CommandHost& app, const UpdaterService& service) { return install_pending_update(service, app); }));
  table.add(service_command("open_desktop_download_page", CommandKind::sync, nullptr,
                            [](CommandHost& app, const UpdaterService&) -> Status {
                              // The launcher's own text is not passed on.
                              if (!app.open_in_system_browser(desktop_download_page())) {
                                return fail(browser_open_failed_error());
                              }
                              // An empty Status is success; the command has no data to return.
                              return {};
                            }));
}

}  // namespace quendrel::commands
