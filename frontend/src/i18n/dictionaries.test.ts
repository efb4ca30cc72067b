import i18next from 'i18next';
import { describe, expect, it } from 'vitest';

import { PLURAL_KEYS } from './dictionary';
import { en } from './en';
import { zh } from './zh';

type Tree = { readonly [key: string]: string | Tree };

// Every leaf as [dotted key, text]; a leaf that is not a text is kept so the
// test below can name it.
function leaves(tree: Tree, prefix = ''): Array<[string, unknown]> {
  return Object.entries(tree).flatMap(([key, value]) =>
    value !== null && typeof value === 'object' ? leaves(value, `${prefix}${key}.`) : [[`${prefix}${key}`, value]],
  );
}

const english = new Map(leaves(en));
const chinese = new Map(leaves(zh));
const pluralForms = PLURAL_KEYS.map((key) => `${key}_other`);

function placeholders(text: string): string[] {
  return [...new Set(Array.from(text.matchAll(/\{\{\s*(\w+)\s*\}\}/g), (match) => match[1] ?? ''))].sort();
}

describe('dictionaries', () => {
  it('have the same keys, the English plural forms aside', () => {
    const englishBase = [...english.keys()].filter((key) => !pluralForms.includes(key));
    expect([...chinese.keys()].sort()).toEqual(englishBase.sort());
  });

  it('hold the seven plural forms in English only, each beside its base key', () => {
    for (const key of PLURAL_KEYS) {
      expect(english.has(key), key).toBe(true);
      expect(english.has(`${key}_other`), `${key}_other`).toBe(true);
      expect(chinese.has(`${key}_other`), `zh ${key}_other`).toBe(false);
    }
    expect([...english.keys()].filter((key) => key.endsWith('_other')).sort()).toEqual([...pluralForms].sort());
  });

  // 266 texts of the page plus ours: the batch folder typed in a browser tab
  // and its refusals, the cancelling states, the task-list check boxes, the
  // lost connection (and a tab opened without its token), the way back to the
  // list in a narrow window, the footnotes' heading and back links, how a
  // scan ended after a cancel, an update refused over a newer file or over
  // one it may not read, a search hit in a kind of message the display
  // fields hide, the name of a table's block that scrolls sideways, a scan
  // or export refused while an update restarts.
  it('count 303 Chinese and 310 English texts in 16 families', () => {
    expect(chinese.size).toBe(303);
    expect(english.size).toBe(310);
    expect(Object.keys(en)).toHaveLength(16);
    expect(Object.keys(zh)).toEqual(Object.keys(en));
  });

  it.each([
    ['brand', 1],
    ['nav', 9],
    ['search', 21],
    ['common', 7],
    ['export', 8],
    ['batchExport', 44],
    ['library', 47],
    ['sources', 31],
    ['settings', 51],
    ['updates', 3],
    ['receipt', 14],
    ['status', 17],
    ['date', 3],
    ['evidence', 2],
    ['connection', 9],
    ['errors', 36],
  ])('family %s holds %i keys', (family, size) => {
    expect([...chinese.keys()].filter((key) => key.startsWith(`${family}.`))).toHaveLength(size);
  });

  it('have a non-empty text at every leaf', () => {
    for (const [language, dictionary] of [
      ['en', english],
      ['zh', chinese],
    ] as const) {
      for (const [key, value] of dictionary) {
        expect(typeof value, `${language} ${key}`).toBe('string');
        expect((value as string).trim(), `${language} ${key}`).not.toBe('');
      }
    }
  });

  it('use the same placeholders in both languages and in both English forms', () => {
    for (const [key, value] of chinese) {
      expect(placeholders(value as string), key).toEqual(placeholders(english.get(key) as string));
    }
    for (const key of PLURAL_KEYS) {
      expect(placeholders(english.get(`${key}_other`) as string), key).toEqual(placeholders(english.get(key) as string));
    }
  });

  it.each([
    ['settings.zhCN', '简体中文', '简体中文'],
    ['settings.en', 'English', 'English'],
    ['settings.systemWithDetected', '跟随系统（{{language}}）', 'Follow System ({{language}})'],
    ['status.role.user', '我', 'Me'],
    ['brand.subtitle', '对话管理', 'Conversation Manager'],
    ['errors.unknownWithCode', '操作未能完成（错误代码：{{code}}）。', 'The operation could not be completed (error code: {{code}}).'],
  ])('%s reads %s in Chinese and %s in English', (key, chineseText, englishText) => {
    expect(chinese.get(key)).toBe(chineseText);
    expect(english.get(key)).toBe(englishText);
  });

  it('name an all-sources scan as a local source scan, not as one product', () => {
    expect(english.get('receipt.codexScan')).toBe('Local source scan');
    expect(chinese.get('receipt.codexScan')).not.toMatch(/codex/i);
  });

  // English takes the base form for a count of 1 and "_other" for any other
  // count; Chinese has one form for every count.
  it.each([
    ['en', 0, '0 relevant results'],
    ['en', 1, '1 relevant result'],
    ['en', 2, '2 relevant results'],
    ['zh-CN', 1, '1 条相关结果'],
    ['zh-CN', 2, '2 条相关结果'],
  ])('in %s a count of %i reads %s', (language, count, expected) => {
    const instance = i18next.createInstance();
    void instance.init({
      resources: { 'zh-CN': { translation: zh }, en: { translation: en } },
      lng: language,
      fallbackLng: 'en',
      interpolation: { escapeValue: false },
      initAsync: false,
    });
    expect(instance.t('search.resultCount', { count })).toBe(expected);
  });
});
