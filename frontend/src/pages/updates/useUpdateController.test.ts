import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import type { UpdaterStatus } from '../../api/types';
import { dictionariesReady, i18n } from '../../i18n/i18n';

const commands = vi.hoisted(() => ({
  getUpdaterStatus: vi.fn(),
  checkForUpdates: vi.fn(),
  downloadUpdate: vi.fn(),
  installUpdate: vi.fn(),
  openDesktopDownloadPage: vi.fn(),
}));
const reloadPage = vi.hoisted(() => vi.fn());

vi.mock('../../api/commands', () => commands);
vi.mock('../../api/shellPlugins', () => ({ listenEvent: () => Promise.resolve(() => {}) }));
vi.mock('./updateState', async (original) => ({ ...(await original<typeof import('./updateState')>()), reloadPage }));

const { useUpdateController } = await import('./useUpdateController');

const status = (version: string): UpdaterStatus =>
  ({
    current_version: version,
    installation_method: 'built_in',
    phase: 'downloaded',
    checked_at_ms: 1,
    up_to_date: false,
    update: { version: '0.9.0', notes: '', notes_zh: '', size: 10 },
    download_progress: null,
    error_code: null,
  }) as unknown as UpdaterStatus;

const BLOCKED = {
  code: 'application.updater_install_blocked',
  message: 'A scan or export is still running',
};
const BLOCKED_TEXT = 'A scan or export is still running. Wait for it to finish before installing the update.';

beforeAll(async () => {
  await dictionariesReady;
  await i18n.changeLanguage('en');
});

beforeEach(() => {
  vi.useFakeTimers();
  for (const command of Object.values(commands)) command.mockReset();
  reloadPage.mockReset();
});

afterEach(() => {
  vi.useRealTimers();
});

// After the install call fails with `failure`, the status answers come in
// this order (a rejection stands for the application not answering yet).
describe('an install that does not answer', () => {
  const cases: Array<[string, unknown, Array<UpdaterStatus | Error>, boolean, string | null]> = [
    ['a refusal with a code is shown at once', BLOCKED, [status('0.8.0')], false, BLOCKED_TEXT],
    [
      'the bridge stopping, then the new version answering, reloads the page',
      'The server is stopping',
      [new Error('refused'), new Error('refused'), status('0.9.0')],
      true,
      null,
    ],
    [
      'a lost connection, then the same version answering, shows the failure',
      new TypeError('Failed to fetch'),
      [status('0.8.0')],
      false,
      'Failed to fetch',
    ],
  ];
  it.each(cases)('%s', async (_name, failure, answers, reloads, errorLine) => {
    commands.getUpdaterStatus.mockResolvedValueOnce(status('0.8.0'));
    for (const answer of answers) {
      if (answer instanceof Error) commands.getUpdaterStatus.mockRejectedValueOnce(answer);
      else commands.getUpdaterStatus.mockResolvedValueOnce(answer);
    }
    commands.installUpdate.mockRejectedValue(failure);
    const { result } = renderHook(() => useUpdateController());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current.snapshot?.current_version).toBe('0.8.0');

    act(() => {
      void result.current.install();
    });
    await act(() => vi.advanceTimersByTimeAsync(answers.length * 1000 + 100));

    expect(reloadPage).toHaveBeenCalledTimes(reloads ? 1 : 0);
    expect(result.current.error).toBe(errorLine);
    expect(commands.getUpdaterStatus).toHaveBeenCalledTimes(1 + answers.length);
  });
});

describe('checking for updates', () => {
  const idle = (checkedAt: number): UpdaterStatus =>
    ({ ...status('0.8.0'), phase: 'idle', up_to_date: true, update: null, checked_at_ms: checkedAt }) as UpdaterStatus;

  // [name, how long the check takes to answer, when "Checking…" ends]
  const cases: Array<[string, number, number]> = [
    ['a check that answers at once is still shown for a while', 0, 600],
    ['a slow check is shown until it answers', 1500, 1500],
  ];
  it.each(cases)('%s', async (_name, answerAfter, shownFor) => {
    commands.getUpdaterStatus.mockResolvedValueOnce(idle(1));
    commands.checkForUpdates.mockImplementation(
      () => new Promise((resolve) => setTimeout(() => resolve(idle(2)), answerAfter)),
    );
    const { result } = renderHook(() => useUpdateController());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current.checking).toBe(false);

    act(() => {
      void result.current.check();
    });
    expect(result.current.checking).toBe(true);
    // A second press while it runs asks nothing more.
    act(() => {
      void result.current.check();
    });
    await act(() => vi.advanceTimersByTimeAsync(shownFor - 50));
    expect(result.current.checking).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(result.current.checking).toBe(false);
    expect(result.current.snapshot?.checked_at_ms).toBe(2);
    expect(commands.checkForUpdates).toHaveBeenCalledTimes(1);
  });

  it('a failed check ends the checking state and shows the failure', async () => {
    commands.getUpdaterStatus.mockResolvedValue(idle(1));
    commands.checkForUpdates.mockRejectedValue({ code: 'network.update_check_failed', message: 'x' });
    const { result } = renderHook(() => useUpdateController());
    await act(() => vi.advanceTimersByTimeAsync(0));
    act(() => {
      void result.current.check();
    });
    await act(() => vi.advanceTimersByTimeAsync(700));
    expect(result.current.checking).toBe(false);
    expect(result.current.error).not.toBeNull();
  });
});
