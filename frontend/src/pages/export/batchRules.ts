// The batch export page's rules, apart from its DOM.
import type { BatchExportFilter, BatchExportFormat, BatchExportRequest, BatchExportTask } from '../../api/types';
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

// The batch exports this tab asked for while it is open (the page itself
// comes and goes): each request as sent and, once answered, its task's id.
// A start refused because a batch already runs is no failure when the batch
// that runs is one of these: the user's own export is on its way.
interface AskedStart {
  request: BatchExportRequest;
  taskId: string | null;
}
const askedStarts: AskedStart[] = [];
const ASKED_KEPT = 20;

export interface StartTicket {
  // The start answered its task.
  answered(task: BatchExportTask): void;
  // The back end refused the start: it asked for nothing that runs.
  refused(): void;
}

export function rememberStart(request: BatchExportRequest): StartTicket {
  const asked: AskedStart = { request, taskId: null };
  askedStarts.push(asked);
  if (askedStarts.length > ASKED_KEPT) askedStarts.shift();
  return {
    answered(task) {
      asked.taskId = task.task_id;
    },
    refused() {
      const at = askedStarts.indexOf(asked);
      if (at >= 0) askedStarts.splice(at, 1);
    },
  };
}

const sameFields = (a: readonly string[] | null | undefined, b: readonly string[] | null | undefined) =>
  (a ?? []).length === (b ?? []).length && (a ?? []).every((field, at) => field === (b ?? [])[at]);

function sameFilter(a: BatchExportFilter, b: BatchExportFilter | null | undefined): boolean {
  return (
    !!b &&
    a.source_product_id === b.source_product_id &&
    a.updated_after === b.updated_after &&
    a.updated_before === b.updated_before &&
    a.scope === b.scope &&
    a.format === b.format &&
    sameFields(a.display_fields, b.display_fields)
  );
}

// Whether this tab asked for the task: its id came back from a start, or it
// is what a start whose answer never came (lost with the connection, or not
// back yet) asked for.
export function askedHere(task: BatchExportTask): boolean {
  return askedStarts.some(({ request, taskId }) =>
    taskId !== null
      ? taskId === task.task_id
      : request.output_directory === task.output_directory && sameFilter(request.filter, task.filter),
  );
}
