// What the page learns without a call of its own failing: a tab opened at the
// bare address, tries that keep failing (the application may run elsewhere),
// and the event stream ending while the page is idle.
import { waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { dictionariesReady, i18n } from '../i18n/i18n';
import { errorText } from '../i18n/errors';
import { installFakeBridge, removeFakeBridge } from '../testing/fakeBridge';
import { EVENTS_ENDED, connectionMonitor } from './bridge';
import {
  ConnectionMonitor,
  MISSING_TOKEN,
  NEW_ADDRESS_HINT_AFTER,
  TOKEN_REFUSAL,
  suggestsNewAddress,
} from './connection';

const GONE = () => new TypeError('Failed to fetch');

describe('the monitor between its tries', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('counts the tries that found nothing, and a new loss counts from nothing again', async () => {
    const probe = vi.fn().mockRejectedValue(GONE());
    const monitor = new ConnectionMonitor(probe, 1000);
    const hinted = () => suggestsNewAddress(monitor.current(), monitor.triesFailed());
    const seen: boolean[] = [];
    monitor.subscribe(() => seen.push(hinted()));

    monitor.failed(GONE());
    expect(hinted()).toBe(false);
    for (let tries = 1; tries <= NEW_ADDRESS_HINT_AFTER; tries += 1) {
      expect(hinted()).toBe(false);
      await vi.advanceTimersByTimeAsync(1000);
      expect(monitor.triesFailed()).toBe(tries);
    }
    expect(hinted()).toBe(true);
    // The listeners heard of it without the state changing.
    expect(seen.at(-1)).toBe(true);

    probe.mockResolvedValueOnce({});
    await vi.advanceTimersByTimeAsync(1000);
    expect(monitor.current()).toBe('connected');
    expect(hinted()).toBe(false);
    monitor.failed(GONE());
    expect(monitor.triesFailed()).toBe(0);
    expect(hinted()).toBe(false);
  });

  it.each([
    ['lost', 'lost', NEW_ADDRESS_HINT_AFTER, true],
    ['lost, before the first tries failed', 'lost', NEW_ADDRESS_HINT_AFTER - 1, false],
    ['replaced', 'replaced', 10, false],
    ['tokenless', 'tokenless', 10, false],
    ['connected', 'connected', 10, false],
  ] as const)('%s: a new address is suggested: %s', (_name, state, tries, expected) => {
    expect(suggestsNewAddress(state, tries)).toBe(expected);
  });

  it('takes a page without a token as final: no tries, and nothing turns it back', async () => {
    const probe = vi.fn().mockResolvedValue({});
    const monitor = new ConnectionMonitor(probe, 1000);
    expect(monitor.failed(MISSING_TOKEN)).toBe('tokenless');
    expect(monitor.failed(GONE())).toBe('tokenless');
    expect(monitor.failed(TOKEN_REFUSAL)).toBe('tokenless');
    monitor.answered();
    monitor.retry();
    monitor.check();
    await vi.advanceTimersByTimeAsync(5000);
    expect(monitor.current()).toBe('tokenless');
    expect(probe).not.toHaveBeenCalled();
  });

  // [what the probe meets, the state after the check, the probe's answer]
  it.each([
    ['no server', 'lost', GONE()],
    ['another start', 'replaced', TOKEN_REFUSAL],
    ['an answer', 'connected', null],
    ['an application error', 'connected', { code: 'storage.busy' }],
  ])('a check that meets %s leaves the page %s', async (_name, expected, failure) => {
    const probe = vi.fn(() => (failure === null ? Promise.resolve({}) : Promise.reject(failure)));
    const monitor = new ConnectionMonitor(probe, 1000);
    monitor.check();
    // A second sign while the first check runs asks nothing more.
    monitor.check();
    await vi.advanceTimersByTimeAsync(0);
    expect(monitor.current()).toBe(expected);
    expect(probe).toHaveBeenCalledTimes(1);
  });
});

describe('the bridge of a browser tab', () => {
  afterEach(() => {
    removeFakeBridge();
    connectionMonitor().answered();
  });

  it('asks at once whether the application still answers when its event stream ends', async () => {
    installFakeBridge({
      get_ui_preferences: () => {
        throw GONE();
      },
    });
    window.__QUENDREL_TRANSPORT__ = 'loopback';
    const monitor = connectionMonitor();
    expect(monitor.current()).toBe('connected');
    window.dispatchEvent(new Event(EVENTS_ENDED));
    await waitFor(() => expect(monitor.current()).toBe('lost'));
  });

  it('in the window leaves the connection alone when that sign comes', async () => {
    const bridge = installFakeBridge({ get_ui_preferences: () => ({}) });
    window.__QUENDREL_TRANSPORT__ = 'window';
    connectionMonitor();
    window.dispatchEvent(new Event(EVENTS_ENDED));
    await Promise.resolve();
    expect(bridge.calls).toEqual([]);
  });

  it('words a page without a token in the page language, pointing to the address Quendrel printed', async () => {
    await dictionariesReady;
    installFakeBridge({
      list_sessions: () => {
        throw MISSING_TOKEN;
      },
    });
    window.__QUENDREL_TRANSPORT__ = 'loopback';
    // A bridge of its own: nothing turns the page's one monitor back from this state.
    vi.resetModules();
    const fresh = await import('./bridge');
    const failure = await fresh.invokeCommand('list_sessions').catch((value: unknown) => value);
    expect(fresh.connectionMonitor().current()).toBe('tokenless');
    await i18n.changeLanguage('zh-CN');
    expect(errorText(failure)).toBe('此页面打开时缺少密钥。请打开 Quendrel 启动时打印的地址。');
    await i18n.changeLanguage('en');
    expect(errorText(failure)).toBe('This page was opened without its key. Open the address Quendrel printed when it started.');
    expect(errorText(failure)).not.toMatch(/started again/);
  });
});
