// Following a scan: the library (the catalogue, written whole before the
// index build reports) is read again once the run shows its total and when
// it ends, not at every poll while the index fills.
import { render, waitFor } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { describe, expect, it } from 'vitest';

import type { ProcessingRun } from '../api/types';
import { i18n } from '../i18n/i18n';
import { installFakeBridge } from '../testing/fakeBridge';
import { setUpShellTests } from '../testing/shellSetup';
import { SCAN_TOTAL, scanRun } from '../testing/scanRuns';
import { AppShell } from './AppShell';

setUpShellTests();

describe('following a scan', () => {
  it('reads the library again once the catalogue is in and when the run ends', async () => {
    const queued: ProcessingRun = {
      ...scanRun('queued', 0, null, 0),
      progress: { completed_units: 0, total_units: null, phase: null },
    };
    // What each poll answers: the index fills one conversation at a time.
    const polls = [
      scanRun('running', 1, 'indexing', 1),
      scanRun('running', 2, 'indexing', 2),
      scanRun('running', 3, 'indexing', 3),
      scanRun('succeeded', SCAN_TOTAL, 'indexed', SCAN_TOTAL),
    ];
    let polled = 0;
    // For each read of the list, how many polls had been answered.
    const readAfterPolls: number[] = [];
    installFakeBridge({
      start_authorized_scan: () => ({ index_rebuilt: false, run: queued }),
      get_core_task: () => polls[Math.min(polled++, polls.length - 1)],
      list_sessions: () => {
        readAfterPolls.push(polled);
        return { items: [], offset: 0, limit: 30, total: 0 };
      },
      list_recent_runs: () => [],
      count_sessions_by_product: () => ({}),
      list_working_directories: () => [],
      count_favorite_sessions: () => 0,
      list_sidebar_recent_filters: () => ({ agents: [], directories: [] }),
      get_ui_preferences: () => ({}),
      get_updater_status: () => null,
      'plugin:event|listen': () => 1,
    });
    window.__QUENDREL_TRANSPORT__ = 'loopback';
    render(
      <I18nextProvider i18n={i18n}>
        <AppShell />
      </I18nextProvider>,
    );
    // Until the read that follows the run's end.
    await waitFor(() => expect(readAfterPolls.at(-1)).toBe(polls.length), { timeout: 20_000 });
    // Besides the first load: after the first total, and after the end.
    expect(readAfterPolls.filter((polls) => polls > 0)).toEqual([1, polls.length]);
  }, 30_000);
});
