// The layout of the two databases (version 1, the only one) and the routines
// that create it in a database that has none yet.
#pragma once

#include "domain/structured_error.h"
#include "infrastructure/sqlite/sqlite_handles.h"

namespace quendrel {

// The state schema on `main` when its user_version is 0; nothing at version 1.
Status open_state_schema(SqliteConnection& connection);
// The index schema on the attached `idx` when its user_version is 0.
Status open_index_schema(SqliteConnection& connection);

// The scripts as they run, for the tests that compare the schema objects.
extern const char* const kStateSchemaScript;
extern const char* const kIndexSchemaScript;
// Indexes created, when missing, on every open of a database of version 1.
extern const char* const kStateSchemaAdditions;
extern const char* const kIndexSchemaAdditions;

}  // namespace quendrel
