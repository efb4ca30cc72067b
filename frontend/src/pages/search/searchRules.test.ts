import { describe, expect, it } from 'vitest';

import { copyText, highlightPieces, isSearchable, snippetAround } from './searchRules';

describe('isSearchable', () => {
  it.each([
    ['', false],
    ['   ', false],
    ['a', false],
    ['ab', true],
    ['  ab  ', true],
    ['ab c', false],
    ['ab cd', true],
    ['😀', false],
    ['中', false],
    ['中文', true],
  ])('%j: %s', (query, searchable) => expect(isSearchable(query)).toBe(searchable));
});

describe('highlightPieces', () => {
  const marked = (text: string, query: string) =>
    highlightPieces(text, query)
      .filter((piece) => piece.marked)
      .map((piece) => piece.text);
  it('marks every word whatever its case', () => {
    expect(marked('foo and FOO and Foo', 'Foo')).toEqual(['foo', 'FOO', 'Foo']);
  });
  it('marks the longest word whole', () => {
    expect(marked('abc ab', 'ab abc')).toEqual(['abc', 'ab']);
  });
  it('takes pattern characters literally', () => {
    expect(marked('a.b axb a.b', 'a.b')).toEqual(['a.b', 'a.b']);
    expect(marked('(x) [y] ^$', '(x) [y] ^$')).toEqual(['(x)', '[y]', '^$']);
  });
  it('keeps the whole text in order', () => {
    const pieces = highlightPieces('Say foo twice: foo', 'foo foo');
    expect(pieces.map((piece) => piece.text).join('')).toBe('Say foo twice: foo');
  });
  it('shows the text as it comes without words', () => {
    expect(highlightPieces('text', '  ')).toEqual([{ text: 'text', marked: false }]);
  });
});

describe('copyText', () => {
  it('writes a pair as question and answer, a message as its body', () => {
    const hit = { body: 'B', question: 'Q' };
    const labels = { question: 'My question', answer: 'AI answer' };
    expect(copyText(hit, true, labels)).toBe('My question\nQ\n\nAI answer\nB');
    expect(copyText(hit, false, labels)).toBe('B');
  });
});

describe('snippetAround', () => {
  it('keeps a short text whole', () => expect(snippetAround('short text', 'text')).toBe('short text'));
  it('starts a little before the first match of a long text', () => {
    const text = `${'lead '.repeat(200)}the needle is here ${'tail '.repeat(200)}`;
    const snippet = snippetAround(text, 'NEEDLE');
    expect(snippet.startsWith('…')).toBe(true);
    expect(snippet.endsWith('…')).toBe(true);
    expect(snippet).toContain('the needle is here');
    expect(snippet.length).toBeLessThanOrEqual(602);
  });
  it('starts at the beginning when the match is near it, and never splits a pair', () => {
    expect(snippetAround(`needle ${'x'.repeat(1000)}`, 'needle').startsWith('needle')).toBe(true);
    const emoji = '😀'.repeat(400);
    const snippet = snippetAround(emoji, 'none', 601);
    expect(snippet.slice(0, -1)).toBe('😀'.repeat(300));
  });
});
