import type { ProcessingRun, RunStatus } from '../api/types';

export type PageName = 'search' | 'library' | 'favorites' | 'export' | 'sources' | 'settings';
export type ScanKind = 'all' | 'antigravity' | 'claude_code' | 'codex';

export const ACTIVE_RUN_STATUSES: ReadonlySet<RunStatus> = new Set(['queued', 'running', 'cancelling']);

export function isActiveRun(run: ProcessingRun | null | undefined): run is ProcessingRun {
  return !!run && ACTIVE_RUN_STATUSES.has(run.status);
}

// The entry at the head of the list, replacing one with the same id.
export function putFirst<T>(list: readonly T[], entry: T, idOf: (item: T) => string): T[] {
  const id = idOf(entry);
  return [entry, ...list.filter((item) => idOf(item) !== id)];
}

export function putRunFirst(runs: readonly ProcessingRun[], run: ProcessingRun): ProcessingRun[] {
  return putFirst(runs, run, (entry) => entry.processing_run_id);
}
