// A scan run of 3,000 conversations as `get_core_task` answers it, at the
// given status, progress and count of conversations added.
import type { ProcessingRun, RunStatus } from '../api/types';

export const SCAN_TOTAL = 3000;

export function scanRun(status: RunStatus, completed: number, phase: string | null, succeeded: number): ProcessingRun {
  return {
    processing_run_id: 'run-1',
    kind: 'scan_source',
    status,
    progress: { completed_units: completed, total_units: SCAN_TOTAL, phase },
    counts: { succeeded, failed: 0, skipped: 0, duplicates: 0, unknown: 0, missing_attachments: 0 },
    started_at: 1,
    finished_at: status === 'queued' || status === 'running' || status === 'cancelling' ? null : 2,
    external_data_transfers: [],
    errors: [],
  };
}
