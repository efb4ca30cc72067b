import { describe, expect, it } from 'vitest';

import { closestMatch, copyText, highlightPieces, isSearchable, snippetAround } from './searchRules';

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
  it('shows where the words of a query of several words stand together', () => {
    const paragraphs = Array.from({ length: 60 }, (_, i) => `Paragraph ${i + 1} says ${'more '.repeat(12)}`).join('\n');
    const snippet = snippetAround(paragraphs, 'Paragraph 45');
    expect(snippet).toContain('Paragraph 45 says');
    expect(snippet.startsWith('…')).toBe(true);
  });
});

describe('closestMatch', () => {
  it.each([
    ['no word found', 'alpha beta', 'gamma', -1],
    ['one word: its first place', 'xx foo yy foo', 'foo', 3],
    ['a later word is rarer', 'foo a foo b foo bar', 'foo bar', 12],
    ['order of the query does not matter', 'foo a foo b foo bar', 'bar foo', 12],
    ['words found apart from each other', 'bar 1 2 3 4 foo x foo bar', 'foo bar', 18],
    ['a word the text lacks is left out', 'foo then foo', 'foo missing', 0],
    ['case does not matter', 'x FOO y Bar', 'foo bar', 2],
    ['a longer word of the query wins', 'ab abc', 'ab abc', 0],
  ])('%s', (_name, text, query, at) => expect(closestMatch(text, query)).toBe(at));
});
