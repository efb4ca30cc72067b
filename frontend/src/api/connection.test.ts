import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { dictionariesReady, i18n } from '../i18n/i18n';
import { errorText } from '../i18n/errors';
import { installFakeBridge, removeFakeBridge } from '../testing/fakeBridge';
import { connectionMonitor, invokeCommand } from './bridge';
import { ConnectionMonitor, MISSING_TOKEN, TOKEN_REFUSAL, connectionFailureOf, isConnectionFailure } from './connection';

describe('which failures mean the connection is gone', () => {
  const cases: Array<[string, unknown, string | null]> = [
    ['no server answers (fetch rejects)', new TypeError('Failed to fetch'), 'lost'],
    ['another start refuses the token', TOKEN_REFUSAL, 'replaced'],
    ['the page was opened without a token', MISSING_TOKEN, 'tokenless'],
    ['a coded error of the application', { code: 'application.session_source_missing', message: 'x' }, null],
    ['the server stopping for a restart', 'The server is stopping', null],
    ['another refusal of the server', 'The request comes from another origin', null],
  ];
  it.each(cases)('%s', (_name, failure, expected) => expect(connectionFailureOf(failure)).toBe(expected));
});

describe('the connection monitor', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('tries a lost connection again until the application answers', async () => {
    const probe = vi
      .fn()
      .mockRejectedValueOnce(new TypeError('Failed to fetch'))
      .mockResolvedValueOnce({ language: 'en' });
    const monitor = new ConnectionMonitor(probe, 1000);
    const seen: string[] = [];
    // The states heard, each once (listeners also hear of each failed try).
    monitor.subscribe(() => {
      if (seen.at(-1) !== monitor.current()) seen.push(monitor.current());
    });

    expect(monitor.failed(new TypeError('Failed to fetch'))).toBe('lost');
    expect(monitor.failed({ code: 'application.x' })).toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    expect(monitor.current()).toBe('lost');
    await vi.advanceTimersByTimeAsync(1000);
    expect(monitor.current()).toBe('connected');
    expect(probe).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(probe).toHaveBeenCalledTimes(2);
    expect(seen).toEqual(['lost', 'connected']);
  });

  it('stays replaced once another start refused its token, whatever comes after', async () => {
    const probe = vi.fn().mockRejectedValue(TOKEN_REFUSAL);
    const monitor = new ConnectionMonitor(probe, 1000);
    monitor.failed(new TypeError('Failed to fetch'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(monitor.current()).toBe('replaced');
    expect(monitor.failed(new TypeError('Failed to fetch'))).toBe('replaced');
    monitor.answered();
    await vi.advanceTimersByTimeAsync(5000);
    expect(monitor.current()).toBe('replaced');
    expect(probe).toHaveBeenCalledTimes(1);
  });

  it('is not brought back by an answer that was on its way before the loss', () => {
    const monitor = new ConnectionMonitor(() => new Promise(() => {}), 1000);
    const before = monitor.ticket();
    monitor.failed(new TypeError('Failed to fetch'));
    monitor.answered(before);
    expect(monitor.current()).toBe('lost');
    const during = monitor.ticket();
    monitor.answered(during);
    expect(monitor.current()).toBe('connected');
    // Lost again: an answer to a call of the earlier loss tells nothing either.
    monitor.failed(new TypeError('Failed to fetch'));
    monitor.answered(during);
    expect(monitor.current()).toBe('lost');
  });

  it('takes an application error in answer to the probe as the connection back', async () => {
    const monitor = new ConnectionMonitor(() => Promise.reject({ code: 'storage.busy' }), 1000);
    monitor.failed(new TypeError('Failed to fetch'));
    monitor.retry();
    await vi.advanceTimersByTimeAsync(0);
    expect(monitor.current()).toBe('connected');
  });
});

describe('a call that meets a lost connection', () => {
  afterEach(() => {
    removeFakeBridge();
    connectionMonitor().answered();
  });

  it('over the loopback bridge rejects with a coded error worded in the page language', async () => {
    await dictionariesReady;
    installFakeBridge({
      list_sessions: () => {
        throw new TypeError('Failed to fetch');
      },
    });
    window.__QUENDREL_TRANSPORT__ = 'loopback';
    const failure = await invokeCommand('list_sessions').catch((value: unknown) => value);
    expect(isConnectionFailure(failure)).toBe(true);
    expect(connectionMonitor().current()).toBe('lost');
    await i18n.changeLanguage('zh-CN');
    expect(errorText(failure)).toBe('与 Quendrel 的连接已断开。');
    await i18n.changeLanguage('en');
    expect(errorText(failure)).toBe('The connection to Quendrel was lost.');
  });

  it('in the window passes the failure on as it is', async () => {
    const sent = new TypeError('Failed to fetch');
    installFakeBridge({
      list_sessions: () => {
        throw sent;
      },
    });
    window.__QUENDREL_TRANSPORT__ = 'window';
    expect(await invokeCommand('list_sessions').catch((value: unknown) => value)).toBe(sent);
    expect(connectionMonitor().current()).toBe('connected');
  });
});
