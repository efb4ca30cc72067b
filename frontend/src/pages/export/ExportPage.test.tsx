import { cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import type { BatchExportTask } from '../../api/types';
import { dictionariesReady, i18n } from '../../i18n/i18n';
import { installFakeBridge, removeFakeBridge } from '../../testing/fakeBridge';
import { ExportPage } from './ExportPage';

beforeAll(async () => {
  await dictionariesReady;
  await i18n.changeLanguage('en');
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const PREVIEW = { session_count: 2, file_count: 2, estimated_bytes: 2_621_440, indexed_sessions: 2, on_demand_sessions: 0 };
const task = (status: BatchExportTask['status']): BatchExportTask => ({
  task_id: 'export-1-1',
  status,
  output_directory: '/tmp/out',
  completed_files: 1,
  total_files: 2,
  succeeded: 1,
  skipped: 0,
  failed: 0,
  written_bytes: 10,
  errors: [],
});

// The page in a browser tab (no dialogs), its preview taken.
async function previewedInATab(handlers: Record<string, (args: unknown) => unknown>) {
  installFakeBridge({ list_batch_exports: () => [], preview_batch_export: () => PREVIEW, ...handlers });
  window.__QUENDREL_TRANSPORT__ = 'loopback';
  const view = render(<ExportPage desktop displayFields={['user']} onDisplayFieldsChange={() => {}} />);
  fireEvent.click(await view.findByRole('button', { name: 'Preview export' }));
  await view.findByRole('textbox', { name: 'Export folder (full path)' });
  return view;
}

describe('the folder typed in a browser tab', () => {
  const cases: Array<[string, string, string]> = [
    ['not_absolute', '~/exports', 'Enter a full path that starts with "/" ("~" and relative paths are not accepted).'],
    ['missing', '/tmp/nowhere', 'This folder does not exist.'],
    ['not_a_folder', '/etc/hostname', 'This path is a file, not a folder.'],
  ];
  it.each(cases)('a refusal for %s is said beside the field', async (reason, typed, expected) => {
    const view = await previewedInATab({
      start_batch_export: () => {
        throw { code: 'application.batch_export_directory_invalid', message: 'x', details: { reason } };
      },
    });
    const box = view.getByRole('textbox', { name: 'Export folder (full path)' });
    fireEvent.change(box, { target: { value: typed } });
    fireEvent.click(view.getByRole('button', { name: 'Start export' }));
    const refusal = await view.findByRole('alert');
    expect(refusal.textContent).toBe(expected);
    expect(box.getAttribute('aria-describedby')).toBe(refusal.id);
    expect(view.container.querySelectorAll('.inline-error')).toHaveLength(1);
    // Typing again clears it.
    fireEvent.change(box, { target: { value: '/tmp' } });
    expect(view.queryByRole('alert')).toBeNull();
  });
});

describe('cancelling a batch export', () => {
  it('rests the button while the task is cancelling', async () => {
    let status: BatchExportTask['status'] = 'running';
    installFakeBridge({
      list_batch_exports: () => [task(status)],
      get_batch_export: () => task(status),
      cancel_batch_export: () => {
        status = 'cancelling';
        return null;
      },
    });
    const view = render(<ExportPage desktop displayFields={['user']} onDisplayFieldsChange={() => {}} />);
    const cancel = (await view.findByRole('button', { name: 'Cancel export' })) as HTMLButtonElement;
    expect(cancel.disabled).toBe(false);
    fireEvent.click(cancel);
    const resting = (await view.findByRole('button', { name: 'Cancelling…' })) as HTMLButtonElement;
    expect(resting.disabled).toBe(true);
    await waitFor(() => expect(view.container.querySelector('.status-chip')?.textContent).toBe('Cancelling'));
  });
});
