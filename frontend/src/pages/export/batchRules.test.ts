import { describe, expect, it } from 'vitest';

import type { BatchExportTask } from '../../api/types';
import { batchProgressPercent, buildBatchFilter, newestFirst, putTaskFirst } from './batchRules';

const DAY = 86_400_000;

describe('buildBatchFilter', () => {
  const now = 1_800_000_000_000;
  it.each([
    ['all', 'all', 'markdown', null, null],
    ['codex', '30_days', 'word', 'codex', now - 30 * DAY],
    ['claude_code', 'year', 'markdown', 'claude_code', now - 365 * DAY],
  ] as const)('%s over %s as %s', (source, period, format, product, after) => {
    expect(buildBatchFilter(source, period, format, ['user'], now)).toEqual({
      source_product_id: product,
      updated_after: after,
      updated_before: null,
      scope: 'full_conversation',
      format,
      display_fields: ['user'],
    });
  });
});

const task = (id: string, status: BatchExportTask['status'], completed = 0, total = 0) =>
  ({ task_id: id, status, completed_files: completed, total_files: total }) as BatchExportTask;

describe('tasks', () => {
  it('shows the newest first and moves a polled task to the head', () => {
    const listed = [task('export-1-1', 'succeeded'), task('export-2-2', 'running')];
    const ordered = newestFirst(listed);
    expect(ordered.map((t) => t.task_id)).toEqual(['export-2-2', 'export-1-1']);
    expect(putTaskFirst(ordered, task('export-1-1', 'failed')).map((t) => t.status)).toEqual(['failed', 'running']);
  });

  it.each([
    [task('a', 'running', 0, 10), 1],
    [task('a', 'running', 0, 0), 1],
    [task('a', 'running', 3, 8), 38],
    [task('a', 'succeeded', 0, 0), 0],
    [task('a', 'cancelled', 5, 10), 50],
  ])('progress %#', (value, percent) => expect(batchProgressPercent(value)).toBe(percent));
});
