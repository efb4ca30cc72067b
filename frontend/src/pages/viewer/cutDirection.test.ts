import { describe, expect, it } from 'vitest';

import { cutDirection } from './cutDirection';

const ARABIC = 'ابتثجحخ';
const HEBREW = 'שלוםעולם';

describe('which way a line reads on at a cut', () => {
  it.each([
    ['letters left to right', 'the words', ' go on', 'ltr', 9, 0],
    ['inside an Arabic run', ARABIC, ARABIC, 'rtl', 0, 7],
    ['inside a Hebrew run', HEBREW, HEBREW, 'rtl', 0, 8],
    ['between Arabic words', `${ARABIC} `, `${ARABIC} ${ARABIC}`, 'rtl', 0, 15],
    ['an Arabic run between English words', `see ${ARABIC}`, `${ARABIC} and more`, 'rtl', 4, 7],
    ['a number inside an Arabic run', `${ARABIC} 12`, ` ${ARABIC}`, 'rtl', 0, 8],
    ['Arabic, then English after the cut', ARABIC, ' and then English', 'ltr', 7, 0],
    ['English, then Arabic after the cut', 'English then ', ARABIC, 'ltr', 13, 0],
    ['a number after English, then Arabic', 'page 12', ` ${ARABIC}`, 'ltr', 7, 0],
    ['a line break after the cut', ARABIC, `\n${ARABIC}`, 'ltr', 7, 0],
    ['a line break before the cut', `${ARABIC}\n`, ARABIC, 'ltr', 8, 0],
    ['only marks before the cut', '[[[[', ARABIC, 'ltr', 4, 0],
    ['a number cut in two inside an Arabic run', `${ARABIC} 12`, `34 ${ARABIC}`, 'apart', 10, 0],
    ['a number cut in two after English', 'page 12', '34 on', 'ltr', 7, 0],
    ['Arabic letters with their marks', 'بَتَ', 'ثُجِ', 'rtl', 0, 4],
  ] as const)('%s', (_, before, after, reads, runStart, runEnd) => {
    expect(cutDirection(before, after)).toEqual({ reads, runStart, runEnd });
  });

  it('reads a run only as far back as a row reaches, in a long piece', () => {
    const before = `${'x'.repeat(5000)} ${ARABIC.repeat(400)}`;
    const found = cutDirection(before, ARABIC);
    expect(found.reads).toBe('rtl');
    expect(found.runStart).toBe(before.length - 2000);
  });
});
