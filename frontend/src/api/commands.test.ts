import { afterEach, describe, expect, it } from 'vitest';

import { removeFakeBridge, installFakeBridge } from '../testing/fakeBridge';
import * as api from './commands';

afterEach(removeFakeBridge);

describe('the argument objects the page sends', () => {
  const cases: Array<[string, () => Promise<unknown>, string, unknown]> = [
    ['run', () => api.getCoreTask('r1'), 'get_core_task', { processingRunId: 'r1' }],
    ['cancel', () => api.cancelCoreTask('r1'), 'cancel_core_task', { processingRunId: 'r1' }],
    ['scan', () => api.scanAllSources(), 'scan_all_sources', {}],
    ['list, no filters', () => api.listSessions({}), 'list_sessions', { query: { offset: 0, limit: 30 } }],
    [
      'list, empty filter lists and no favourites flag',
      () => api.listSessions({ offset: 30, sourceProductIds: [], workingDirectories: [], favoriteOnly: false }),
      'list_sessions',
      { query: { offset: 30, limit: 30 } },
    ],
    [
      'list, every filter',
      () =>
        api.listSessions({
          sourceProductIds: ['codex'],
          workingDirectories: ['/w'],
          updatedUntil: 99,
          favoriteOnly: true,
        }),
      'list_sessions',
      {
        query: { offset: 0, limit: 30, source_product_ids: ['codex'], working_directories: ['/w'], updated_until: 99, favorite_only: true },
      },
    ],
    ['favourite', () => api.setSessionFavorite('s', true), 'set_session_favorite', { sessionId: 's', isFavorite: true }],
    ['is favourite', () => api.isSessionFavorite('s'), 'is_session_favorite', { sessionId: 's' }],
    ['view', () => api.getSessionView('s'), 'get_session_view', { sessionId: 's' }],
    ['search', () => api.searchSessions('ab'), 'search_sessions', { query: { text: 'ab', offset: 0, limit: 40 } }],
    ['search more', () => api.searchSessions('ab', 40, 40), 'search_sessions', { query: { text: 'ab', offset: 40, limit: 40 } }],
    ['recent filters', () => api.listSidebarRecentFilters(), 'list_sidebar_recent_filters', { limitPerKind: 3 }],
    [
      'export from the viewer, fields even when empty',
      () => api.exportSession({ sessionId: 's', messageId: null, scope: 'full_conversation', displayFields: [] }),
      'export_session',
      { query: { session_id: 's', scope: 'full_conversation', message_id: null, display_fields: [] } },
    ],
    [
      'export from search, no fields member',
      () => api.exportSessionWord({ sessionId: 's', messageId: 'm', scope: 'question_answer_pairs' }),
      'export_session_word',
      { query: { session_id: 's', scope: 'question_answer_pairs', message_id: 'm' } },
    ],
    ['batch task', () => api.getBatchExport('t'), 'get_batch_export', { taskId: 't' }],
  ];
  it.each(cases)('%s', async (_name, call, command, args) => {
    const { calls } = installFakeBridge({ [command]: () => null });
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0]!.command).toBe(command);
    expect(calls[0]!.args).toStrictEqual(args);
  });
});

describe('outside the desktop', () => {
  it('answers defaults without calling', async () => {
    const { calls } = installFakeBridge({}, false);
    await expect(api.listSidebarRecentFilters()).resolves.toEqual({ agents: [], directories: [] });
    const status = await api.getUpdaterStatus();
    expect(status.installation_method).toBe('unavailable');
    expect(status).toEqual(api.DEFAULT_UPDATER_STATUS);
    await expect(api.checkForUpdates()).resolves.toEqual(api.DEFAULT_UPDATER_STATUS);
    expect(calls).toHaveLength(0);
  });

  it('refuses a call when there is no bridge at all', async () => {
    await expect(api.listRecentRuns()).rejects.toBe('The desktop bridge is not available');
  });
});

describe('a favourite and the reads after it', () => {
  it("asks a conversation's flag only once the page's own change to it is answered", async () => {
    let store = false;
    let answerWrite: () => void = () => {};
    let failWrite: () => void = () => {};
    const { calls } = installFakeBridge({
      set_session_favorite: (args) =>
        new Promise((resolve, reject) => {
          answerWrite = () => {
            store = (args as { isFavorite: boolean }).isFavorite;
            resolve(null);
          };
          failWrite = () => reject('storage.database_lock_failed');
        }),
      is_session_favorite: () => store,
    });
    const write = api.setSessionFavorite('s', true);
    const read = api.isSessionFavorite('s');
    const other = api.isSessionFavorite('t');
    await expect(other).resolves.toBe(false);
    expect(calls.map((call) => call.command)).toEqual(['set_session_favorite', 'is_session_favorite']);
    answerWrite();
    await write;
    await expect(read).resolves.toBe(true);

    // A change that fails lets the read go on too, and it reads what is stored.
    const failing = api.setSessionFavorite('s', false);
    const after = api.isSessionFavorite('s');
    failWrite();
    await expect(failing).rejects.toBe('storage.database_lock_failed');
    await expect(after).resolves.toBe(true);
  });
});
