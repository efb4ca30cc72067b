import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { connectionMonitor } from '../../api/bridge';
import type { BatchExportRequest, BatchExportTask } from '../../api/types';
import { installFakeBridge } from '../../testing/fakeBridge';
import { setUpShellTests } from '../../testing/shellSetup';
import { ExportPage } from './ExportPage';

setUpShellTests();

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
    expect(cancel.getAttribute('aria-disabled')).toBeNull();
    cancel.focus();
    fireEvent.click(cancel);
    // Resting, it keeps the focus: a disabled button would give it up.
    const resting = (await view.findByRole('button', { name: 'Cancelling…' })) as HTMLButtonElement;
    expect(resting.getAttribute('aria-disabled')).toBe('true');
    expect(document.activeElement).toBe(resting);
    await waitFor(() => expect(view.container.querySelector('.status-chip')?.textContent).toBe('Cancelling'));
    // The export ends and the button goes: the focus passes to the preview
    // button, not to the page's body.
    status = 'cancelled';
    await waitFor(() => expect(view.container.querySelector('.status-chip')?.textContent).toBe('Cancelled'));
    await waitFor(() => expect(document.activeElement).toBe(view.getByRole('button', { name: 'Preview export' })));
  });
});

describe('a start refused because a batch export already runs', () => {
  const ALREADY_RUNNING = { code: 'application.batch_export_already_running', message: 'Another batch export is already running' };
  // [case, the running task as made from the request the page sent first, whether the refusal is said]
  const cases: Array<[string, (first: BatchExportRequest) => BatchExportTask, boolean]> = [
    [
      "follows the page's own export, whose first answer was lost",
      (first) => ({ ...task('running'), filter: first.filter, output_directory: first.output_directory }),
      false,
    ],
    [
      "says the refusal when another program's export runs",
      (first) => ({ ...task('running'), filter: first.filter, output_directory: '/elsewhere' }),
      true,
    ],
  ];
  it.each(cases)('%s', async (_name, running, said) => {
    const sent: BatchExportRequest[] = [];
    let listed: BatchExportTask[] = [];
    const view = await previewedInATab({
      list_batch_exports: () => listed,
      get_batch_export: () => listed[0] ?? null,
      start_batch_export: (args) => {
        const { request } = args as { request: BatchExportRequest };
        sent.push(request);
        if (sent.length === 1) {
          // The export begins, but its answer never reaches the page.
          listed = [running(request)];
          throw new TypeError('Failed to fetch');
        }
        throw ALREADY_RUNNING;
      },
    });
    fireEvent.change(view.getByRole('textbox', { name: 'Export folder (full path)' }), { target: { value: '/tmp/out' } });
    fireEvent.click(view.getByRole('button', { name: 'Start export' }));
    await waitFor(() => expect(view.getByRole('alert').textContent).toMatch(/connection/i));
    act(() => connectionMonitor().answered());
    fireEvent.click(view.getByRole('button', { name: 'Start export' }));
    await waitFor(() => expect(sent).toHaveLength(2));
    if (said) {
      await waitFor(() => expect(view.getByRole('alert').textContent).toBe('Another batch export is already running.'));
      expect(view.container.querySelector('.export-receipt')).toBeNull();
    } else {
      await waitFor(() => expect(view.container.querySelector('.export-receipt .status-chip')?.textContent).toBe('Exporting'));
      expect(view.queryByRole('alert')).toBeNull();
    }
  });
});
