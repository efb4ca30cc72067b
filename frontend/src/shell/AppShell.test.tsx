import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { describe, expect, it } from 'vitest';

import { connectionMonitor } from '../api/bridge';
import type { SessionSummary, SessionView } from '../api/types';
import { i18n } from '../i18n/i18n';
import { installFakeBridge } from '../testing/fakeBridge';
import { setUpShellTests } from '../testing/shellSetup';
import { AppShell } from './AppShell';

setUpShellTests();

const summary = (id: string, title: string): SessionSummary => ({
  session_id: id,
  title,
  working_directory: '/w',
  source_product_id: 'codex',
  source_product_name: 'Codex',
  created_at: 1,
  updated_at: 1,
  attachment_count: 0,
  is_favorite: false,
});

const view = (id: string, title: string): SessionView => ({
  session: { session_id: id, title, working_directory: '/w', created_at: 1, updated_at: 1, source_product: null },
  observation: {
    session_observation_id: `o-${id}`,
    parse_status: 'complete',
    adapter_id: 'codex',
    adapter_version: '1',
    rule_version: '1',
    messages: [],
  } as unknown as SessionView['observation'],
});

// The shell over a library of two conversations; opening the second fails
// with `failure`.
async function shellWhereOpeningFails(failure: unknown) {
  const bridge = installFakeBridge({
    start_authorized_scan: () => ({ index_rebuilt: false, run: null }),
    list_sessions: () => ({ items: [summary('a', 'Alpha'), summary('b', 'Beta')], offset: 0, limit: 30, total: 2 }),
    list_recent_runs: () => [],
    count_sessions_by_product: () => ({ codex: 2 }),
    list_working_directories: () => [],
    count_favorite_sessions: () => 0,
    list_sidebar_recent_filters: () => ({ agents: [], directories: [] }),
    get_ui_preferences: () => ({}),
    get_updater_status: () => null,
    'plugin:event|listen': () => 1,
    is_session_favorite: () => false,
    get_session_view: (args) => {
      const { sessionId } = args as { sessionId: string };
      if (sessionId === 'b') throw failure;
      return view(sessionId, 'Alpha');
    },
  });
  window.__QUENDREL_TRANSPORT__ = 'loopback';
  const shell = render(
    <I18nextProvider i18n={i18n}>
      <AppShell />
    </I18nextProvider>,
  );
  // The library has loaded.
  await shell.findByRole('button', { name: /Beta/ });
  return { shell, bridge };
}

const rowButton = (shell: ReturnType<typeof render>, title: string) =>
  shell.getByRole('button', { name: new RegExp(title) });

describe('opening a conversation that cannot be read', () => {
  const cases: Array<[string, unknown, boolean]> = [
    ['an error of the application', { code: 'application.session_source_missing', message: 'gone' }, false],
    ['a lost connection', new TypeError('Failed to fetch'), true],
  ];
  it.each(cases)('after %s the list marks the conversation the viewer still shows', async (_name, failure, lost) => {
    const { shell } = await shellWhereOpeningFails(failure);
    fireEvent.click(rowButton(shell, 'Alpha'));
    await shell.findByRole('heading', { name: 'Alpha' });
    expect(rowButton(shell, 'Alpha').getAttribute('aria-current')).toBe('true');

    fireEvent.click(rowButton(shell, 'Beta'));
    if (lost) {
      // The page gives way to the connection state: no list to mark, no
      // empty library, no banner line.
      await shell.findByText('The connection to Quendrel was lost');
      expect(shell.queryByText('No local catalog yet')).toBeNull();
      expect(shell.container.querySelector('.error-banner')).toBeNull();
      act(() => connectionMonitor().answered());
      await shell.findByRole('button', { name: /Beta/ });
    } else {
      await waitFor(() =>
        expect(shell.container.querySelector('.error-banner')?.textContent).toContain(
          'The indexed conversation no longer identifies its source file.',
        ),
      );
    }
    expect(rowButton(shell, 'Alpha').getAttribute('aria-current')).toBe('true');
    expect(rowButton(shell, 'Beta').getAttribute('aria-current')).toBeNull();
    expect(shell.getByRole('heading', { name: 'Alpha' })).toBeTruthy();
  });
});
