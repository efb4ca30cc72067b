import { describe, expect, it } from 'vitest';

import type { UpdaterStatus } from '../../api/types';
import { DEFAULT_UPDATER_STATUS } from '../../api/commands';
import { dictionariesReady, i18n } from '../../i18n/i18n';
import { StatusOrder, downloadPercent, isBusy, isPostponed, lastCheckedWhen, releaseNotes } from './updateState';

const status = (patch: Partial<UpdaterStatus>): UpdaterStatus => ({ ...DEFAULT_UPDATER_STATUS, ...patch });
const update = { version: '1.2.0', notes: 'English notes', notes_zh: '', size: 10 };

describe('the update card state', () => {
  it.each([
    ['idle', false],
    ['checking', true],
    ['available', false],
    ['downloading', true],
    ['downloaded', false],
    ['installing', true],
  ] as const)('%s busy: %s', (phase, busy) => expect(isBusy(status({ phase }))).toBe(busy));

  it('postpones only the version put off, only while downloaded', () => {
    expect(isPostponed(status({ phase: 'downloaded', update }), '1.2.0')).toBe(true);
    expect(isPostponed(status({ phase: 'downloaded', update: { ...update, version: '1.3.0' } }), '1.2.0')).toBe(false);
    expect(isPostponed(status({ phase: 'available', update }), '1.2.0')).toBe(false);
    expect(isPostponed(status({ phase: 'downloaded', update }), null)).toBe(false);
  });

  it('shows a share only for a known total', () => {
    const progress = (downloaded_bytes: number, total_bytes: number | null) =>
      status({ phase: 'downloading', download_progress: { downloaded_bytes, total_bytes } });
    expect(downloadPercent(progress(50, 200))).toBe(25);
    expect(downloadPercent(progress(300, 200))).toBe(100);
    expect(downloadPercent(progress(50, null))).toBeNull();
    expect(downloadPercent(progress(50, 0))).toBeNull();
  });

  it('takes the Chinese notes in Chinese when there are some', () => {
    expect(releaseNotes(status({ update }), 'zh-CN')).toBe('English notes');
    expect(releaseNotes(status({ update: { ...update, notes_zh: '中文' } }), 'zh-CN')).toBe('中文');
    expect(releaseNotes(status({ update: { ...update, notes_zh: '中文' } }), 'en')).toBe('English notes');
    expect(releaseNotes(status({}), 'en')).toBeNull();
  });

  it('keeps a command answer only when no event came after the command was sent', () => {
    const order = new StatusOrder();
    const first = order.send();
    expect(order.answerApplies(first)).toBe(true);
    const refused = order.send();
    order.event(); // the "idle" event overtakes the refused check's "checking" answer
    expect(order.answerApplies(refused)).toBe(false);
    expect(order.answerApplies(order.send())).toBe(true);
  });
});

describe('the time of the last check', () => {
  it('names the day and the time of day', async () => {
    await dictionariesReady;
    await i18n.changeLanguage('en');
    const now = new Date(2026, 2, 31, 18, 0).getTime();
    const cases: Array<[number, string]> = [
      [new Date(2026, 2, 31, 14, 5).getTime(), 'Today 14:05'],
      [new Date(2026, 2, 30, 9, 30).getTime(), 'Yesterday 09:30'],
    ];
    for (const [at, expected] of cases) expect(lastCheckedWhen(at, 'en-GB', now)).toBe(expected);
    expect(lastCheckedWhen(cases[0]![0], 'zh-CN', now)).toMatch(/14:05$/);
  });
});
