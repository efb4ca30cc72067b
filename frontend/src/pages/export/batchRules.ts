// The batch export page's rules, apart from its DOM.
import type { BatchExportFilter, BatchExportFormat, BatchExportTask } from '../../api/types';
import { ACTIVE_RUN_STATUSES, putFirst } from '../../shell/shellTypes';

export type BatchSource = 'all' | 'antigravity' | 'claude_code' | 'codex';
export type BatchPeriod = 'all' | '30_days' | 'year';

const DAY_MS = 24 * 60 * 60 * 1000;

export function buildBatchFilter(
  source: BatchSource,
  period: BatchPeriod,
  format: BatchExportFormat,
  displayFields: readonly string[],
  now: number = Date.now(),
): BatchExportFilter {
  return {
    source_product_id: source === 'all' ? null : source,
    updated_after: period === '30_days' ? now - 30 * DAY_MS : period === 'year' ? now - 365 * DAY_MS : null,
    updated_before: null,
    scope: 'full_conversation',
    format,
    display_fields: [...displayFields],
  };
}

export function isActiveTask(task: BatchExportTask | null | undefined): task is BatchExportTask {
  return !!task && ACTIVE_RUN_STATUSES.has(task.status);
}

// Tasks newest first: the back end lists them oldest first.
export function newestFirst(tasks: readonly BatchExportTask[]): BatchExportTask[] {
  return [...tasks].reverse();
}

export function putTaskFirst(tasks: readonly BatchExportTask[], task: BatchExportTask): BatchExportTask[] {
  return putFirst(tasks, task, (entry) => entry.task_id);
}

// At least 1 while the task runs, so the bar shows it started.
export function batchProgressPercent(task: BatchExportTask): number {
  const percent = task.total_files > 0 ? Math.round((task.completed_files / task.total_files) * 100) : 0;
  return isActiveTask(task) ? Math.max(1, percent) : percent;
}
