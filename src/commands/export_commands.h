// The export commands: one session as Markdown or Word, and batch exports.
#pragma once

#include "commands/command_table.h"

namespace quendrel::commands {

// export_session, export_session_word, preview_batch_export (asynchronous),
// start_batch_export, get_batch_export, list_batch_exports, cancel_batch_export.
void add_export_commands(CommandTable& table);

}  // namespace quendrel::commands
