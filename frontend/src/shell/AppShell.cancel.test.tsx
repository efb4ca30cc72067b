// Cancelling the scan from the sources page: once the run has ended, the page
// says whether the cancel stopped it or came after its work was done.
import { act, fireEvent, render } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { describe, expect, it } from 'vitest';

import type { CancelRunOutcome, ProcessingRun } from '../api/types';
import { i18n } from '../i18n/i18n';
import { installFakeBridge } from '../testing/fakeBridge';
import { setUpShellTests } from '../testing/shellSetup';
import { scanRun } from '../testing/scanRuns';
import { AppShell } from './AppShell';

setUpShellTests();

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 10)));

// [name, answer to the cancel, how the run ended, headline, line under it]
const cases: Array<[string, CancelRunOutcome, ProcessingRun, string, string]> = [
  [
    'the cancel stopped it',
    'requested',
    scanRun('cancelled', 284, 'indexing', 284),
    'Scan cancelled',
    '284 of 3000 conversations were indexed before the scan stopped.',
  ],
  [
    'the run had already ended',
    'already_finished',
    scanRun('succeeded', 3000, 'indexed', 3000),
    'The scan had already finished',
    'It ended before the cancel arrived, so nothing was stopped.',
  ],
  [
    'the cancel came as the last conversation was indexed',
    'requested',
    scanRun('succeeded', 3000, 'indexed', 3000),
    'The scan had already finished',
    'It ended before the cancel arrived, so nothing was stopped.',
  ],
];

describe('cancelling the scan from the sources page', () => {
  it.each(cases)(
    'when %s',
    async (_name, outcome, end, headline, line) => {
      let current = scanRun('running', 100, 'indexing', 3000);
      const bridge = installFakeBridge({
        start_authorized_scan: () => ({ index_rebuilt: false, run: current }),
        get_core_task: () => current,
        cancel_core_task: () => {
          current = end;
          return outcome;
        },
        list_sessions: () => ({ items: [], offset: 0, limit: 30, total: 0 }),
        list_recent_runs: () => [current],
        count_sessions_by_product: () => ({ claude_code: 3000 }),
        list_working_directories: () => [],
        count_favorite_sessions: () => 0,
        list_sidebar_recent_filters: () => ({ agents: [], directories: [] }),
        get_ui_preferences: () => ({}),
        get_updater_status: () => null,
        'plugin:event|listen': () => 1,
      });
      window.__QUENDREL_TRANSPORT__ = 'loopback';
      const shell = render(
        <I18nextProvider i18n={i18n}>
          <AppShell />
        </I18nextProvider>,
      );
      await settle();
      fireEvent.click(shell.getByRole('button', { name: 'Sources' }));
      await settle();
      const cancel = shell.getByRole('button', { name: 'Cancel scan' });
      fireEvent.click(cancel);
      await settle();
      expect(bridge.calls.filter((call) => call.command === 'cancel_core_task')).toHaveLength(1);

      // The next poll brings the run's end.
      expect(await shell.findByRole('heading', { level: 2, name: headline }, { timeout: 10_000 })).toBeTruthy();
      expect(shell.getByText(line)).toBeTruthy();
      expect(shell.queryByRole('button', { name: 'Cancel scan' })).toBeNull();
    },
    30_000,
  );
});
