import { describe, expect, it } from 'vitest';

import { exportFileName } from './exportFileName';

describe('exportFileName', () => {
  const cases: Array<[string, string | null, Parameters<typeof exportFileName>[1], 'markdown' | 'word', string]> = [
    ['no title', null, 'full_conversation', 'markdown', 'conversation.md'],
    ['controls and blanks only', '\u0001\u0002  \t ', 'full_conversation', 'markdown', 'conversation.md'],
    ['trailing dots', 'Notes...', 'full_conversation', 'word', 'Notes.docx'],
    ['a slash in a Q&A export', 'a/b', 'question_answer_pairs', 'markdown', 'a-b-qa.md'],
    ['forbidden characters', 'a\\b:c*d?e"f<g>h|i', 'full_conversation', 'markdown', 'a-b-c-d-e-f-g-h-i.md'],
    ['white space runs', 'one \t\n two', 'personal_only', 'markdown', 'one two-personal.md'],
    ['a leading dot', '.hidden', 'full_conversation', 'markdown', 'hidden.md'],
    ['C1 and bidirectional controls', 'a\u0085b\u202ec\u2066d', 'full_conversation', 'markdown', 'abcd.md'],
  ];
  it.each(cases)('%s', (_name, title, scope, format, expected) =>
    expect(exportFileName(title, scope, format)).toBe(expected),
  );

  it('cuts a long title to 80 characters before the suffix', () => {
    expect(exportFileName('x'.repeat(100), 'question_answer_pairs')).toBe(`${'x'.repeat(80)}-qa.md`);
  });

  it('never splits a surrogate pair and drops a trailing blank left by the cut', () => {
    const name = exportFileName(`${'a'.repeat(79)}😀tail`, 'full_conversation');
    expect(name).toBe(`${'a'.repeat(79)}.md`);
    const blank = exportFileName(`${'a'.repeat(79)} b`, 'full_conversation');
    expect(blank).toBe(`${'a'.repeat(79)}.md`);
  });

  it('fits 255 bytes', () => {
    const name = exportFileName('字'.repeat(100), 'question_answer_pairs', 'word');
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(255);
    expect(name.endsWith('-qa.docx')).toBe(true);
  });
});
