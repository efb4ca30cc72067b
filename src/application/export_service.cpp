/*
 * Builds a session export in two stages: pick where the message segments come from, then render
 * them with the session's own fields. A catalogue lookup comes first, then either the index rows
 * or a re-read of the transcript supplies the segments, and both paths end in the same renderer.
 * The Word export runs that whole path and converts its Markdown text, so the two formats cannot
 * differ in which messages they hold.
 */
#include "application/export_service.h"

#include "application/session_view.h"
#include "infrastructure/export/docx_document.h"
#include "infrastructure/export/markdown_export.h"

namespace quendrel {

Result<SessionExportResult> export_session_markdown(SourceCatalogStore& catalog, SearchIndexStore& search,
                                                    const SourceRoots& roots,
                                                    const SessionExportQuery& query) {
  auto stored = catalog.get_indexed_session(query.session_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!stored->has_value()) return fail(session_not_found_error());

  if (!display_fields_need_source(query.display_fields)) {
    auto rows = search.read_session_search_segments(query.session_id);
    if (!rows) return fail(std::move(rows.error()));
    // Two layers are tested here: an empty optional means the rows cannot serve this query and
    // control falls through to the re-read, while a held error ends the export.
    if (auto indexed = indexed_export_segments(query, std::move(*rows))) {
      if (!*indexed) return fail(std::move(indexed->error()));
      return render_session_markdown(**stored, **indexed, query.scope, ExportDataSource::Indexed);
    }
  }

  // The re-read session carries the transcript's own title, product, times
  // and folder, which may have changed since the catalogue was written.
  auto view = reload_session_source(catalog, roots, query.session_id);
  if (!view) return fail(std::move(view.error()));
  if (!view->has_value()) return fail(session_not_found_error());
  auto segments = source_export_segments(query, (*view)->observation.messages);
  if (!segments) return fail(std::move(segments.error()));
  // Session and segments both come from the one re-read; mixing in the catalogue's `stored` could
  // pair an old title with newer messages.
  return render_session_markdown((*view)->session, *segments, query.scope, ExportDataSource::OnDemand);
}

Result<SessionExportResult> export_session_markdown(const ApplicationCore& core,
                                                    const SessionExportQuery& query) {
  return export_session_markdown(*core.source_catalog, *core.search_index, core.roots, query);
}

Result<SessionWordExportResult> export_session_to_word(SourceCatalogStore& catalog, SearchIndexStore& search,
                                                       const SourceRoots& roots,
                                                       const SessionExportQuery& query) {
  auto markdown = export_session_markdown(catalog, search, roots, query);
  if (!markdown) return fail(std::move(markdown.error()));
  auto bytes = render_markdown_to_docx(markdown->markdown);
  if (!bytes) return fail(std::move(bytes.error()));
  // The Markdown result is moved only now, since the renderer above still reads its text.
  return word_export_result(std::move(*markdown), std::move(*bytes));
}

Result<SessionWordExportResult> export_session_to_word(const ApplicationCore& core,
                                                       const SessionExportQuery& query) {
  return export_session_to_word(*core.source_catalog, *core.search_index, core.roots, query);
}

}  // namespace quendrel
