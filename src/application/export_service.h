// Exporting one session of the library as Markdown or as a Word document.
//
// The segments come from the search index when only user and assistant text
// is asked for and the index holds the session ("indexed"), otherwise from a
// fresh read of the session's transcript through its adapter ("on_demand").
// Nothing is written anywhere: the caller decides what to do with the result.
#pragma once

#include "application/application_core.h"
#include "domain/export_records.h"
#include "domain/structured_error.h"
#include "infrastructure/sqlite/store_interfaces.h"

namespace quendrel {

// Errors: the stores' and the source re-read's, unchanged;
// "application.session_not_found" when neither the catalogue nor the re-read
// knows the session; "application.export_message_not_found" when the asked
// message is not admitted by the scope. A failed index read fails the export
// rather than falling back to the source.
Result<SessionExportResult> export_session_markdown(SourceCatalogStore& catalog, SearchIndexStore& search,
                                                    const SourceRoots& roots,
                                                    const SessionExportQuery& query);
Result<SessionExportResult> export_session_markdown(const ApplicationCore& core,
                                                    const SessionExportQuery& query);

// The same Markdown turned into a .docx package; adds the renderer's
// "application.word_render_failed".
Result<SessionWordExportResult> export_session_to_word(SourceCatalogStore& catalog, SearchIndexStore& search,
                                                       const SourceRoots& roots,
                                                       const SessionExportQuery& query);
Result<SessionWordExportResult> export_session_to_word(const ApplicationCore& core,
                                                       const SessionExportQuery& query);

}  // namespace quendrel
