// The buttons whose press starts work in the back end, in the whole shell
// over a fake bridge: a double click and a held Enter each make one call.
import { act, fireEvent, render, waitFor, within } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { describe, expect, it } from 'vitest';

import type { BatchExportTask, SearchHit, SessionSummary, SessionView, UpdaterStatus } from '../api/types';
import { i18n } from '../i18n/i18n';
import { installFakeBridge, type RecordedCall } from '../testing/fakeBridge';
import { setUpShellTests } from '../testing/shellSetup';
import { scanRun } from '../testing/scanRuns';
import { AppShell } from './AppShell';

// The viewer finds the highlighted card by its escaped id; the test document
// has no CSS object.
setUpShellTests(() => {
  globalThis.CSS ??= { escape: (text: string) => text } as unknown as typeof CSS;
});

const summary: SessionSummary = {
  session_id: 'a',
  title: 'Alpha',
  working_directory: '/w',
  source_product_id: 'codex',
  source_product_name: 'Codex',
  created_at: 1,
  updated_at: 1,
  attachment_count: 0,
  is_favorite: false,
};

const view: SessionView = {
  session: { session_id: 'a', title: 'Alpha', working_directory: '/w', created_at: 1, updated_at: 1, source_product: null },
  observation: {
    session_observation_id: 'o-a',
    parse_status: 'complete',
    adapter_id: 'codex',
    adapter_version: '1',
    rule_version: '1',
    messages: [
      { message_id: 'm1', role: 'user', branch_id: null, created_at: 1, content: [{ type: 'text', text: 'hi' }], evidence: [] },
    ],
  } as unknown as SessionView['observation'],
};

const hit = (id: string): SearchHit => ({
  session_id: 'a',
  message_id: id,
  role: 'assistant',
  body: `ab answer ${id}`,
  question: 'ab question',
  created_at: 1,
  session_title: 'Alpha',
  working_directory: '/w',
  source_product_id: 'codex',
  source_product_name: 'Codex',
});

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

const updater = (phase: UpdaterStatus['phase'], method: UpdaterStatus['installation_method'] = 'built_in') =>
  ({
    current_version: '0.8.0',
    installation_method: method,
    phase,
    checked_at_ms: 1,
    up_to_date: phase === 'idle',
    update: phase === 'idle' ? null : { version: '0.9.0', notes: 'n', notes_zh: null, size: 10 },
    download_progress: null,
    error_code: null,
  }) as unknown as UpdaterStatus;

type Handler = (args: unknown) => unknown;
type Shell = ReturnType<typeof render>;

// A command whose answers, once held, wait until the test lets them go.
function gate() {
  let open = true;
  const waiting: Array<() => void> = [];
  return {
    wrap:
      (handler: Handler): Handler =>
      (args) =>
        open ? handler(args) : new Promise<void>((go) => waiting.push(go)).then(() => handler(args)),
    hold() {
      open = false;
    },
    release() {
      open = true;
      waiting.splice(0).forEach((go) => go());
    },
  };
}

function handlers(extra: Record<string, Handler>): Record<string, Handler> {
  return {
    start_authorized_scan: () => ({ index_rebuilt: false, run: null }),
    list_sessions: () => ({ items: [summary], offset: 0, limit: 30, total: 1 }),
    list_recent_runs: () => [],
    count_sessions_by_product: () => ({ codex: 1 }),
    list_working_directories: () => [],
    count_favorite_sessions: () => 0,
    list_sidebar_recent_filters: () => ({ agents: [], directories: [] }),
    get_ui_preferences: () => ({}),
    get_updater_status: () => updater('idle'),
    'plugin:event|listen': () => 1,
    is_session_favorite: () => false,
    set_session_favorite: () => null,
    get_session_view: () => view,
    export_session: () => ({ markdown: '# Alpha', data_source: 'indexed' }),
    export_session_word: () => ({ bytes: [1, 2, 3], data_source: 'indexed' }),
    'plugin:dialog|save': () => '/tmp/alpha.md',
    'plugin:dialog|open': () => '/tmp/out',
    'plugin:fs|write_text_file': () => null,
    'plugin:fs|write_file': () => null,
    search_sessions: (args) => {
      const { offset } = args as { offset: number };
      return { items: [hit(`h${offset}`)], offset, limit: 40, total: 99 };
    },
    list_batch_exports: () => [],
    preview_batch_export: () => ({
      session_count: 2,
      file_count: 2,
      estimated_bytes: 100,
      indexed_sessions: 2,
      on_demand_sessions: 0,
    }),
    // An export that has ended by the time the page asks again.
    start_batch_export: () => task('queued'),
    get_batch_export: () => task('succeeded'),
    cancel_batch_export: () => true,
    scan_all_sources: () => scanRun('succeeded', 3000, null, 3000),
    get_core_task: () => scanRun('succeeded', 3000, null, 3000),
    ...extra,
  };
}

async function drawShell(extra: Record<string, Handler>) {
  const bridge = installFakeBridge(handlers(extra));
  const shell = render(
    <I18nextProvider i18n={i18n}>
      <AppShell />
    </I18nextProvider>,
  );
  await shell.findByRole('button', { name: /Alpha/ });
  return { shell, calls: bridge.calls };
}

const nav = (shell: Shell, name: string) =>
  fireEvent.click(within(shell.getByRole('navigation', { name: 'Main navigation' })).getByRole('button', { name }));

async function openAlpha(shell: Shell) {
  fireEvent.click(shell.getByRole('button', { name: /Alpha/ }));
  await shell.findByRole('heading', { name: 'Alpha' });
  return shell.container.querySelector('.conversation-viewer') as HTMLElement;
}

async function searchHits(shell: Shell) {
  nav(shell, 'Search');
  fireEvent.change(shell.getByRole('searchbox', { name: 'Search conversation history' }), { target: { value: 'ab' } });
  return (await waitFor(() => {
    const list = shell.container.querySelector('.search-hits');
    expect(list).not.toBeNull();
    return list;
  })) as HTMLElement;
}

async function exportPreviewed(shell: Shell) {
  nav(shell, 'Export');
  fireEvent.click(await shell.findByRole('button', { name: 'Preview export' }));
  return shell.findByRole('button', { name: 'Choose folder and start' });
}

interface Row {
  name: string;
  // The command one press sends.
  command: string;
  // Handlers that differ from the common ones.
  bridge?: Record<string, Handler>;
  // Shows the button and answers it.
  show: (shell: Shell) => Promise<HTMLElement>;
  // Whether the button stops resting once its work has answered (else it
  // rests on, as a cancel does until its task ends).
  frees?: boolean;
}

const ROWS: Row[] = [
  {
    name: '"Next" under the list',
    command: 'list_sessions',
    bridge: {
      list_sessions: (args) => {
        const { offset } = (args as { query: { offset: number } }).query;
        return { items: [summary], offset, limit: 30, total: 61 };
      },
    },
    show: async (shell) => shell.findByRole('button', { name: 'Next' }),
  },
  {
    name: '"Preview export"',
    command: 'preview_batch_export',
    show: async (shell) => {
      nav(shell, 'Export');
      return shell.findByRole('button', { name: 'Preview export' });
    },
  },
  { name: '"Choose folder and start"', command: 'start_batch_export', show: exportPreviewed },
  {
    name: '"Cancel export"',
    command: 'cancel_batch_export',
    bridge: { list_batch_exports: () => [task('running')], get_batch_export: () => task('running') },
    show: async (shell) => {
      nav(shell, 'Export');
      return shell.findByRole('button', { name: 'Cancel export' });
    },
    frees: false,
  },
  {
    name: 'the viewer\'s "Export conversation"',
    command: 'export_session',
    show: async (shell) => within(await openAlpha(shell)).getByRole('button', { name: 'Export conversation' }),
  },
  {
    name: 'the viewer\'s "Conversation Word"',
    command: 'export_session_word',
    show: async (shell) => within(await openAlpha(shell)).getByRole('button', { name: 'Conversation Word' }),
  },
  {
    name: 'a message\'s "Export message"',
    command: 'export_session',
    show: async (shell) => within(await openAlpha(shell)).findByRole('button', { name: 'Export message' }),
  },
  {
    name: 'the favourite star in the library',
    command: 'set_session_favorite',
    show: async (shell) => within(await openAlpha(shell)).getByRole('button', { name: 'Add to favorites' }),
  },
  {
    name: 'a search hit\'s "Export message"',
    command: 'export_session',
    show: async (shell) => within(await searchHits(shell)).getByRole('button', { name: 'Export message' }),
  },
  {
    name: 'a search hit\'s "Q&A Word"',
    command: 'export_session_word',
    show: async (shell) => within(await searchHits(shell)).getByRole('button', { name: 'Q&A Word' }),
  },
  {
    name: '"Show more results"',
    command: 'search_sessions',
    show: async (shell) => {
      await searchHits(shell);
      // The first page's own search is not this button's.
      return shell.findByRole('button', { name: 'Show more results' });
    },
  },
  {
    name: 'the favourite star of a search hit\'s conversation',
    command: 'set_session_favorite',
    show: async (shell) => {
      fireEvent.click(within(await searchHits(shell)).getByRole('button', { name: 'View full conversation' }));
      const viewer = await waitFor(() => {
        const found = shell.container.querySelector('.search-page .conversation-viewer');
        expect(found).not.toBeNull();
        return found as HTMLElement;
      });
      return within(viewer).getByRole('button', { name: 'Add to favorites' });
    },
  },
  {
    name: '"Scan again" on the sources page',
    command: 'scan_all_sources',
    show: async (shell) => {
      nav(shell, 'Sources');
      return shell.findByRole('button', { name: 'Scan again' });
    },
  },
  {
    name: '"Check for updates"',
    command: 'check_for_updates',
    bridge: { check_for_updates: () => updater('idle') },
    show: async (shell) => {
      nav(shell, 'Settings');
      return shell.findByRole('button', { name: 'Check for updates' });
    },
  },
  {
    name: '"Download update"',
    command: 'download_update',
    bridge: { get_updater_status: () => updater('available'), download_update: () => updater('available') },
    show: async (shell) => {
      nav(shell, 'Settings');
      return shell.findByRole('button', { name: 'Download update' });
    },
  },
  {
    name: '"Restart and install" on the updates card',
    command: 'install_update',
    bridge: {
      get_updater_status: () => updater('downloaded'),
      install_update: () => {
        throw { code: 'application.update_install_blocked', message: 'busy' };
      },
    },
    show: async (shell) => {
      nav(shell, 'Settings');
      return within(shell.container.querySelector('.update-card') as HTMLElement).findByRole('button', {
        name: 'Restart and install',
      });
    },
  },
  {
    name: '"Restart and install" in the top bar',
    command: 'install_update',
    bridge: {
      get_updater_status: () => updater('downloaded'),
      install_update: () => {
        throw { code: 'application.update_install_blocked', message: 'busy' };
      },
    },
    show: async (shell) =>
      within(await waitFor(() => shell.container.querySelector('.update-badge') as HTMLElement)).findByRole('button', {
        name: 'Restart and install',
      }),
  },
  {
    name: '"Open download page"',
    command: 'open_desktop_download_page',
    bridge: { get_updater_status: () => updater('idle', 'unavailable'), open_desktop_download_page: () => null },
    show: async (shell) => {
      nav(shell, 'Settings');
      return shell.findByRole('button', { name: 'Open download page' });
    },
  },
];

const count = (calls: RecordedCall[], command: string) => calls.filter((call) => call.command === command).length;

// Lets every answer already given reach the page.
const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
  });

// What Chromium does with a held Enter: a keydown at the focused element
// on every repeat, and unless that keydown is cancelled, a keypress that
// clicks the focused button.
function enterDown(repeat: boolean) {
  const target = document.activeElement ?? document.body;
  const going = fireEvent.keyDown(target, { key: 'Enter', code: 'Enter', repeat });
  if (going && target instanceof HTMLButtonElement && !target.disabled) fireEvent.click(target);
}

const REPEATS = 11;

describe('one press is one action', () => {
  it.each(ROWS)('$name: a double click sends one call', async (row) => {
    const held = gate();
    const answer = handlers(row.bridge ?? {})[row.command]!;
    const { shell, calls } = await drawShell({ ...row.bridge, [row.command]: held.wrap(answer) });
    const button = (await row.show(shell)) as HTMLButtonElement;
    held.hold();
    const before = count(calls, row.command);
    // Both clicks before the page draws again, as the second of a double
    // click can come before the first one's state is drawn.
    act(() => {
      button.click();
      button.click();
    });
    fireEvent.doubleClick(button);
    await settle();
    held.release();
    await settle();
    expect(count(calls, row.command) - before).toBe(1);
    expect(shell.queryByText('Another batch export is already running.')).toBeNull();
  });

  it.each(ROWS)('$name: Enter held down sends one call, the button keeping the focus', async (row) => {
    const { shell, calls } = await drawShell(row.bridge ?? {});
    const button = (await row.show(shell)) as HTMLButtonElement;
    const before = count(calls, row.command);
    button.focus();
    enterDown(false);
    // Resting, it stays a button that holds the focus.
    expect(button.disabled).toBe(false);
    for (let i = 0; i < REPEATS; i += 1) {
      // Each repeat after the work answered: a slow key, a quick back end.
      await settle();
      if (row.frees !== false && button.isConnected) {
        await waitFor(() => expect(button.getAttribute('aria-disabled')).toBeNull());
      }
      enterDown(true);
    }
    fireEvent.keyUp(document.activeElement ?? document.body, { key: 'Enter', code: 'Enter' });
    await settle();
    expect(count(calls, row.command) - before).toBe(1);
    if (button.isConnected) expect(document.activeElement).toBe(button);
  });
});
