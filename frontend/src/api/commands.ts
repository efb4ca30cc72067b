// One function per back-end command, each sending exactly the argument object
// the command takes. Pages call these, never the bridge.
import { invokeCommand, isDesktop } from './bridge';
import type {
  BatchExportFilter,
  BatchExportPreview,
  BatchExportRequest,
  BatchExportTask,
  CancelRunOutcome,
  PagedList,
  ProcessingRun,
  SearchHit,
  SessionExportQuery,
  SessionExportResult,
  SessionSummary,
  SessionView,
  SessionWordExportResult,
  SidebarRecentFilters,
  StartupScanResult,
  UiPreferences,
  UpdaterStatus,
  WorkingDirectoryCount,
} from './types';

export const getCoreTask = (processingRunId: string) =>
  invokeCommand<ProcessingRun | null>('get_core_task', { processingRunId });
export const cancelCoreTask = (processingRunId: string) =>
  invokeCommand<CancelRunOutcome>('cancel_core_task', { processingRunId });

export const scanCodex = () => invokeCommand<ProcessingRun>('scan_codex');
export const scanAntigravity = () => invokeCommand<ProcessingRun>('scan_antigravity');
export const scanClaudeCode = () => invokeCommand<ProcessingRun>('scan_claude_code');
export const scanAllSources = () => invokeCommand<ProcessingRun>('scan_all_sources');
export const startAuthorizedScan = () => invokeCommand<StartupScanResult>('start_authorized_scan');

export const countSessionsByProduct = () => invokeCommand<Record<string, number>>('count_sessions_by_product');

export interface SessionListRequest {
  offset?: number;
  limit?: number;
  sourceProductIds?: string[];
  workingDirectories?: string[];
  updatedUntil?: number | null;
  favoriteOnly?: boolean;
}

// {offset, limit} always; each filter only when it holds something, and the
// favourites flag only as true.
export function sessionListQuery(request: SessionListRequest): Record<string, unknown> {
  const query: Record<string, unknown> = { offset: request.offset ?? 0, limit: request.limit ?? 30 };
  if (request.sourceProductIds && request.sourceProductIds.length > 0) query.source_product_ids = request.sourceProductIds;
  if (request.workingDirectories && request.workingDirectories.length > 0) {
    query.working_directories = request.workingDirectories;
  }
  if (request.updatedUntil !== undefined && request.updatedUntil !== null) query.updated_until = request.updatedUntil;
  if (request.favoriteOnly) query.favorite_only = true;
  return query;
}

export const listSessions = (request: SessionListRequest) =>
  invokeCommand<PagedList<SessionSummary>>('list_sessions', { query: sessionListQuery(request) });

// A favourite is written in the back end's own order and answered once it is
// stored, while reads answer at once: a read sent before that answer could
// still see the old flag. So the page asks a conversation's flag only after
// its own change to that conversation has been answered, whichever way.
const favoriteWrites = new Map<string, Promise<unknown>>();

export function setSessionFavorite(sessionId: string, isFavorite: boolean): Promise<null> {
  const write = invokeCommand<null>('set_session_favorite', { sessionId, isFavorite });
  const settled: Promise<unknown> = write.then(
    () => undefined,
    () => undefined,
  );
  favoriteWrites.set(sessionId, settled);
  void settled.then(() => {
    if (favoriteWrites.get(sessionId) === settled) favoriteWrites.delete(sessionId);
  });
  return write;
}
export const countFavoriteSessions = () => invokeCommand<number>('count_favorite_sessions');
export async function isSessionFavorite(sessionId: string): Promise<boolean> {
  const pending = favoriteWrites.get(sessionId);
  if (pending) await pending;
  return invokeCommand<boolean>('is_session_favorite', { sessionId });
}
export const listWorkingDirectories = () => invokeCommand<WorkingDirectoryCount[]>('list_working_directories');
export const getSessionView = (sessionId: string) => invokeCommand<SessionView | null>('get_session_view', { sessionId });

export const searchSessions = (text: string, offset = 0, limit = 40) =>
  invokeCommand<PagedList<SearchHit>>('search_sessions', { query: { text, offset, limit } });

export const listRecentRuns = () => invokeCommand<ProcessingRun[]>('list_recent_runs');

export function listSidebarRecentFilters(limitPerKind = 3): Promise<SidebarRecentFilters> {
  if (!isDesktop()) return Promise.resolve({ agents: [], directories: [] });
  return invokeCommand<SidebarRecentFilters>('list_sidebar_recent_filters', { limitPerKind });
}

export interface ExportRequest {
  sessionId: string;
  messageId: string | null;
  scope: SessionExportQuery['scope'];
  displayFields?: string[];
}

// The viewer passes its display fields (even an empty list); the search page
// passes none, leaving the choice to the back end's default.
export function exportQuery(request: ExportRequest): SessionExportQuery {
  const query: SessionExportQuery = {
    session_id: request.sessionId,
    scope: request.scope,
    message_id: request.messageId,
  };
  if (request.displayFields !== undefined) query.display_fields = request.displayFields;
  return query;
}

export const exportSession = (request: ExportRequest) =>
  invokeCommand<SessionExportResult>('export_session', { query: exportQuery(request) });
export const exportSessionWord = (request: ExportRequest) =>
  invokeCommand<SessionWordExportResult>('export_session_word', { query: exportQuery(request) });

export const previewBatchExport = (filter: BatchExportFilter) =>
  invokeCommand<BatchExportPreview>('preview_batch_export', { filter });
export const startBatchExport = (request: BatchExportRequest) =>
  invokeCommand<BatchExportTask>('start_batch_export', { request });
export const getBatchExport = (taskId: string) => invokeCommand<BatchExportTask | null>('get_batch_export', { taskId });
export const cancelBatchExport = (taskId: string) => invokeCommand<unknown>('cancel_batch_export', { taskId });
export const listBatchExports = () => invokeCommand<BatchExportTask[]>('list_batch_exports');

export const getUiPreferences = () => invokeCommand<UiPreferences>('get_ui_preferences');
export const updateUiPreferences = (preferences: UiPreferences) =>
  invokeCommand<null>('update_ui_preferences', { preferences });

export const DEFAULT_UPDATER_STATUS: UpdaterStatus = Object.freeze({
  current_version: '',
  installation_method: 'unavailable',
  phase: 'idle',
  checked_at_ms: null,
  up_to_date: false,
  update: null,
  download_progress: null,
  error_code: null,
}) as UpdaterStatus;

function updaterCall(name: string): Promise<UpdaterStatus> {
  if (!isDesktop()) return Promise.resolve({ ...DEFAULT_UPDATER_STATUS });
  return invokeCommand<UpdaterStatus>(name);
}

export const getUpdaterStatus = () => updaterCall('get_updater_status');
export const checkForUpdates = () => updaterCall('check_for_updates');
export const downloadUpdate = () => updaterCall('download_update');
export const installUpdate = () => (isDesktop() ? invokeCommand<null>('install_update') : Promise.resolve(null));
export const openDesktopDownloadPage = () =>
  isDesktop() ? invokeCommand<null>('open_desktop_download_page') : Promise.resolve(null);
