import { beforeAll, describe, expect, it } from 'vitest';

import { errorText, errorTextForCode } from './errors';
import { detectLanguage, dictionariesReady, i18n, text } from './i18n';

beforeAll(async () => {
  await dictionariesReady;
  await i18n.changeLanguage('en');
});

describe('detectLanguage', () => {
  const cases: Array<[string | null, string]> = [
    ['zh_CN', 'zh-CN'],
    ['ZH-Hans-CN', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['zh-SG', 'zh-CN'],
    ['zh-TW', 'en'],
    ['zh-HK', 'en'],
    ['zh-Hant', 'en'],
    ['fr-FR', 'en'],
    ['', 'en'],
    [null, 'en'],
  ];
  it.each(cases)('%s gives %s', (locale, expected) => expect(detectLanguage(locale)).toBe(expected));
});

describe('errorText', () => {
  const cases: Array<[string, unknown, string]> = [
    ['a plain text', 'Command x not found', 'Command x not found'],
    [
      'a known code',
      { code: 'application.updater_check_failed', message: 'm' },
      'The update server could not be reached. Local features are unaffected.',
    ],
    [
      'an unknown code',
      { code: 'storage.database_lock_failed', message: 'm' },
      'The operation could not be completed (error code: storage.database_lock_failed).',
    ],
    [
      'a code naming a family, not a text',
      { code: 'application' },
      'The operation could not be completed (error code: application).',
    ],
    [
      'a code whose reason has its own text',
      { code: 'application.updater_install_failed', details: { reason: 'installed_version_not_older' } },
      'The update was not installed: the Quendrel file on disk is already at this version or newer. Restart Quendrel to use it.',
    ],
    [
      'a code whose reason is a file that may be run but not read',
      { code: 'application.updater_install_failed', details: { reason: 'installed_executable_unreadable' } },
      'The update was not installed: your user may run the Quendrel file on disk but not read it. Have it made readable to you, then install again.',
    ],
    [
      'a code whose reason has none',
      { code: 'application.updater_install_failed', details: { reason: 'rename_failed' } },
      'The update could not be installed. Download it again from the official website.',
    ],
    [
      'a start refused while an update restarts',
      { code: 'application.updater_restarting', message: 'The application is restarting to finish the update' },
      'Quendrel is restarting to finish the update. Start the scan or export again once it is back.',
    ],
    ['only a message', { message: 'The disk is full' }, 'The disk is full'],
    ['a number', 42, 'The operation could not be completed. Check the processing receipt.'],
    ['null', null, 'The operation could not be completed. Check the processing receipt.'],
  ];
  it.each(cases)('%s', (_name, value, expected) => expect(errorText(value)).toBe(expected));

  it('falls back to English for a key the current dictionary lacks, and in Chinese uses its own', async () => {
    await i18n.changeLanguage('zh-CN');
    expect(errorTextForCode('storage.database_lock_failed')).toBe('操作未能完成（错误代码：storage.database_lock_failed）。');
    await i18n.changeLanguage('en');
  });
});

describe('lookup', () => {
  it('counts in English pick the singular for 1 only; Chinese has one form', async () => {
    expect(text('search.resultCount', { count: 1 })).toBe('1 relevant result');
    expect(text('search.resultCount', { count: 0 })).toBe('0 relevant results');
    expect(text('search.resultCount', { count: 2 })).toBe('2 relevant results');
    await i18n.changeLanguage('zh-CN');
    expect(text('search.resultCount', { count: 1 })).toBe(text('search.resultCount', { count: 5 }).replace('5', '1'));
    await i18n.changeLanguage('en');
  });

  it('gives the key itself when neither dictionary has it', () => {
    expect(text('library.noSuchKey')).toBe('library.noSuchKey');
  });

  it('fills placeholders once: a value holding a placeholder is shown as it is', () => {
    expect(text('nav.recentAgentAria', { name: '{{count}} <b>x</b>', count: 3 })).toBe('Agent {{count}} <b>x</b>');
  });
});
