import { cleanup, render } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import type { ProcessingRun, RunStatus } from '../../api/types';
import { dictionariesReady, i18n } from '../../i18n/i18n';
import { SourcesPage } from './SourcesPage';

beforeAll(async () => {
  await dictionariesReady;
  await i18n.changeLanguage('en');
});
afterEach(cleanup);

const run = (status: RunStatus): ProcessingRun => ({
  processing_run_id: 'run-1',
  kind: 'scan_source',
  status,
  progress: { completed_units: 3, total_units: 10 } as ProcessingRun['progress'],
  counts: { succeeded: 3, failed: 0, unknown: 0, missing_attachments: 0 } as ProcessingRun['counts'],
  started_at: 1,
  finished_at: null,
  external_data_transfers: [],
  errors: [],
});

function draw(status: RunStatus) {
  return render(
    <SourcesPage
      productCounts={{ codex: 3 }}
      runs={[run(status)]}
      activeRun={run(status)}
      desktop
      onStartScan={() => {}}
      onCancelScan={() => {}}
    />,
  );
}

describe('the sources page while a scan runs', () => {
  // [status, headline, cancel button text, cancel button resting]
  const cases: Array<[RunStatus, string, string, boolean]> = [
    ['running', 'Scanning local conversations…', 'Cancel scan', false],
    ['cancelling', 'Cancelling the scan…', 'Cancelling…', true],
  ];
  it.each(cases)('%s: %s', (status, headline, buttonText, disabled) => {
    const view = draw(status);
    expect(view.getByRole('heading', { level: 2, name: headline })).toBeTruthy();
    const cancel = view.getByRole('button', { name: buttonText });
    expect(cancel.getAttribute('aria-disabled') === 'true').toBe(disabled);
    const chips = [...view.container.querySelectorAll('.status-chip')].map((chip) => chip.textContent);
    expect(new Set(chips)).toEqual(new Set([status === 'cancelling' ? 'Cancelling' : 'Scanning']));
  });
});

describe('the focus on the sources page', () => {
  const page = (status: RunStatus, active: boolean) => (
    <SourcesPage
      productCounts={{ codex: 3 }}
      runs={[run(status)]}
      activeRun={active ? run(status) : null}
      desktop
      onStartScan={() => {}}
      onCancelScan={() => {}}
    />
  );

  it('stays on the start button while the scan it started runs', () => {
    const view = render(page('succeeded', false));
    const start = view.getByRole('button', { name: 'Scan again' });
    start.focus();
    view.rerender(page('running', true));
    expect(document.activeElement).toBe(start);
    expect(start.getAttribute('aria-disabled')).toBe('true');
  });

  it('goes from the cancel button to the start button when the scan ends', async () => {
    const view = render(page('running', true));
    view.getByRole('button', { name: 'Cancel scan' }).focus();
    view.rerender(page('cancelled', false));
    await Promise.resolve();
    expect(view.queryByRole('button', { name: 'Cancel scan' })).toBeNull();
    expect(document.activeElement).toBe(view.getByRole('button', { name: 'Scan again' }));
  });
});
