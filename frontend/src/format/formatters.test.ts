import { beforeAll, describe, expect, it } from 'vitest';

import { dictionariesReady, i18n } from '../i18n/i18n';
import { directoryLeafName, directoryOrder } from './directories';
import { calendarDaysBetween, endOfDay, formatBytes, formatRelativeDay, productName, runProgressPercent } from './formatters';
import { agentIconPath, fallbackLetter } from '../widgets/agentIcons';
import type { ProcessingRun } from '../api/types';

beforeAll(async () => {
  await dictionariesReady;
  await i18n.changeLanguage('en');
});

describe('formatBytes', () => {
  const cases: Array<[number, string]> = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1.0 MB'],
    [1048576, '1.0 MB'],
    [1073741823, '1.0 GB'],
    [1073741824, '1.0 GB'],
    [5 * 1024 ** 4, '5120.0 GB'],
  ];
  it.each(cases)('%d bytes read %s', (bytes, expected) => expect(formatBytes(bytes)).toBe(expected));
});

describe('relative days count local calendar days', () => {
  const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();
  const now = at(2026, 3, 31, 0, 30);
  const cases: Array<[string, number | null, string]> = [
    ['none', null, 'Unknown time'],
    ['zero', 0, 'Unknown time'],
    ['earlier today', at(2026, 3, 31, 0, 5), 'Today'],
    ['in the future', at(2026, 4, 2), 'Today'],
    ['late yesterday, under an hour ago', at(2026, 3, 30, 23, 50), 'Yesterday'],
    ['29 days back', at(2026, 3, 2), '29 days ago'],
  ];
  it.each(cases)('%s', (_name, ms, expected) => expect(formatRelativeDay(ms, now)).toBe(expected));

  it('shows month and day from 30 days back', () => {
    expect(formatRelativeDay(at(2026, 3, 1), now)).toBe('Mar 1');
  });

  it('counts a day of 23 hours as one', () => {
    expect(calendarDaysBetween(new Date(2026, 2, 28, 12).getTime(), new Date(2026, 2, 29, 12).getTime())).toBe(1);
  });
});

describe('endOfDay', () => {
  it('is the last millisecond of the local day', () => {
    expect(endOfDay('2026-03-31')).toBe(new Date(2026, 3, 1).getTime() - 1);
  });
  it.each(['', '2026-3-31', '2026-02-30', 'yesterday'])('gives no bound for %j', (value) =>
    expect(endOfDay(value)).toBeNull(),
  );
});

describe('progress and names', () => {
  const run = (completed: number | null, total: number | null) =>
    ({ progress: { completed_units: completed, total_units: total } }) as ProcessingRun;
  it('rounds the share of units and is 0 without a total', () => {
    expect(runProgressPercent(run(1, 3))).toBe(33);
    expect(runProgressPercent(run(2, 3))).toBe(67);
    expect(runProgressPercent(run(5, 0))).toBe(0);
    expect(runProgressPercent(run(5, null))).toBe(0);
    expect(runProgressPercent(null)).toBe(0);
  });
  it('names products by their name, their id, or the id itself', () => {
    expect(productName('codex', 'My Codex')).toBe('My Codex');
    expect(productName('claude_code', '  ')).toBe('Claude Code');
    expect(productName('other', null)).toBe('other');
  });
});

describe('directoryLeafName', () => {
  const cases: Array<[string, string]> = [
    ['C:', 'C:\\'],
    ['c:/', 'C:\\'],
    ['/home/user/project/', 'project'],
    ['///', '/'],
    ['   ', ''],
    ['D:\\work\\repo\\', 'repo'],
    ['relative', 'relative'],
  ];
  it.each(cases)('%j gives %j', (path, expected) => expect(directoryLeafName(path)).toBe(expected));
});

describe('directoryOrder', () => {
  it('puts a folder before those inside it, larger subtrees first', () => {
    const options = [
      { value: '/b', count: 1 },
      { value: '/a/x', count: 1 },
      { value: '/a', count: 1 },
      { value: '/a/y', count: 5 },
      { value: '/c/', count: 2 },
    ];
    const order = directoryOrder(options, new Intl.Collator('en')).map((option) => option.value);
    expect(order).toEqual(['/a', '/a/y', '/a/x', '/c/', '/b']);
  });
});

describe('agent icons', () => {
  it('finds icons by normalised tool name', () => {
    expect(agentIconPath('Claude Code')).toBe('/agent-icons/claude_code.svg');
    expect(agentIconPath('claude-code')).toBe('/agent-icons/claude_code.svg');
    expect(agentIconPath('chatgpt')).toBe('/agent-icons/codex.svg');
    expect(agentIconPath('omp agent')).toBe('/agent-icons/oh_my_pi.svg');
    expect(agentIconPath('toString')).toBeNull();
    expect(agentIconPath('nobody')).toBeNull();
  });
  it('falls back to the first whole character', () => {
    expect(fallbackLetter('😀smile')).toBe('😀');
    expect(fallbackLetter('ärger')).toBe('Ä');
    expect(fallbackLetter('')).toBe('A');
    expect(fallbackLetter('x', 'Q')).toBe('Q');
  });
});
