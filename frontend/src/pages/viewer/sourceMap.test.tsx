import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { renderMarkdown } from './MarkdownView';
import { drawnRange } from './hitPlace';
import { sourceOffset } from './sourceMap';

// A piece of a long document: its own lines after a repeated table head,
// then a definition, as the pieces of a cut text are made.
const HEAD = '| Step | Owner |\n| --- | --- |';
const OWN = [
  '| 41 | team **nine** |',
  '',
  '## Section nine moves',
  '',
  'The *archive* moves to [the new layout](https://example.com/layout "notes"); see `shard-9` and the note.[^n]',
  '',
  '- first **step** of nine',
  '- second step, _checked_ &amp; logged',
  '',
  '```js',
  'const moved = move(9); // [x] *kept*',
  '```',
].join('\n');
const PIECE = `${HEAD}\n${OWN}\n\n[^n]: The footnote text.`;
const BEFORE = 'Text of the pieces before.\n';
const WHOLE = `${BEFORE}${OWN}`;
const source = { text: PIECE, start: BEFORE.length, end: BEFORE.length + OWN.length, lead: HEAD.length + 1 };

function drawn() {
  const { container } = render(<div className="markdown-content">{renderMarkdown({}, PIECE, 'p-', undefined, true)}</div>);
  return container.firstElementChild!;
}

const WORDS = ['nine', 'Section', 'archive', 'layout', 'shard', 'note', 'step', 'checked', 'logged', 'moved', 'kept'];

describe('places in a piece drawn as Markdown and in its text', () => {
  it.each(WORDS)('the word %s, found in the text, is marked where it is drawn', (word) => {
    const piece = drawn();
    for (let at = WHOLE.indexOf(word, BEFORE.length); at >= 0; at = WHOLE.indexOf(word, at + 1)) {
      const range = drawnRange(piece, source, { start: at, end: at + word.length }, WHOLE);
      expect(range?.toString()).toBe(word);
    }
  });

  it('a start or an end in the drawn text stands at the same characters of the text', () => {
    const piece = drawn();
    const walker = document.createTreeWalker(piece, NodeFilter.SHOW_TEXT);
    let checked = 0;
    for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
      for (const match of node.data.matchAll(/[A-Za-z]{4,}/g)) {
        // The footnotes' section and back links are the page's, not the
        // text's; the head is the piece's copy of the table's (below).
        if (node.parentElement!.closest('[data-footnotes], thead')) continue;
        const at = sourceOffset(piece, source, node, match.index, 'start');
        expect(WHOLE.slice(at, at + match[0].length)).toBe(match[0]);
        const end = sourceOffset(piece, source, node, match.index + match[0].length, 'end');
        expect(WHOLE.slice(end - match[0].length, end)).toBe(match[0]);
        checked += 1;
      }
    }
    expect(checked).toBeGreaterThan(20);
  });

  it('a place in the repeated head stands at the start of the piece’s own lines', () => {
    const piece = drawn();
    const head = piece.querySelector('th')!.firstChild!;
    expect(sourceOffset(piece, source, head, 0)).toBe(BEFORE.length);
  });
});

// Marks drawn otherwise than they are written: footnote references whose
// labels are not their numbers, images drawn as placeholders, links with
// their addresses and titles, tasks' boxes; in a paragraph, a list and a
// table's cells.
const MARKS = [
  'The relay keeps the ledger,[^note-a] then the harbour moves it[^n227] and the lantern[^n9] burns ![](shard.png) beside [the map](https://example.com/map?lantern=1 "the lantern map") and ![lantern](lantern.png) too.',
  '',
  '- [x] lantern checked',
  '- [ ] harbour **open**',
  '',
  '| Cell | Note |',
  '| --- | --- |',
  '| kept[^note-a] lantern | [map](https://example.com/lantern) harbour |',
].join('\n');
const MARKS_PIECE = `${MARKS}\n\n[^note-a]: The first note.\n[^n227]: The second note.\n[^n9]: The third note.`;
const marksSource = { text: MARKS_PIECE, start: 0, end: MARKS.length, lead: 0 };

function drawnMarks() {
  const { container } = render(<div className="markdown-content">{renderMarkdown({}, MARKS_PIECE, 'm-', undefined, true)}</div>);
  return container.firstElementChild!;
}

describe('places past marks drawn otherwise than they are written', () => {
  it('a start or an end at any word stands at the same characters of the text', () => {
    const piece = drawnMarks();
    const walker = document.createTreeWalker(piece, NodeFilter.SHOW_TEXT);
    const off: string[] = [];
    let checked = 0;
    for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
      // (An image's placeholder is a place as a whole: see below.)
      if (node.parentElement!.closest('[data-footnotes], .image-placeholder')) continue;
      for (const match of node.data.matchAll(/[A-Za-z]{4,}/g)) {
        const word = match[0];
        const at = sourceOffset(piece, marksSource, node, match.index, 'start');
        const end = sourceOffset(piece, marksSource, node, match.index + word.length, 'end');
        if (MARKS.slice(at, at + word.length) !== word) off.push(`${word} starts at «${MARKS.slice(at, at + 12)}»`);
        if (MARKS.slice(end - word.length, end) !== word) off.push(`${word} ends at «${MARKS.slice(end - 12, end)}»`);
        const range = drawnRange(piece, marksSource, { start: at, end: at + word.length }, MARKS);
        if (range?.toString() !== word) off.push(`${word} marked as «${range?.toString()}»`);
        checked += 1;
      }
    }
    expect(off).toEqual([]);
    expect(checked).toBeGreaterThan(15);
  });

  it.each(['[^note-a]', '[^n227]', '[^n9]', '![](shard.png)', '[the map](https://example.com/map?lantern=1 "the lantern map")', '[x]'])(
    'a place in %s, or just after it, stands in the text at it whole, or just after it',
    (mark) => {
      const piece = drawnMarks();
      const from = MARKS.indexOf(mark);
      const to = from + mark.length;
      const element = [...piece.querySelectorAll('[data-at]')].find((found) => found.getAttribute('data-at') === `${from}:${to}`);
      expect(element).toBeDefined();
      const parent = element!.parentNode!;
      const index = Array.prototype.indexOf.call(parent.childNodes, element);
      // Just after it: the text drawn next.
      const next = element!.nextSibling!;
      expect(sourceOffset(piece, marksSource, next, 0, 'start')).toBe(to);
      expect(sourceOffset(piece, marksSource, next, 0, 'end')).toBe(to);
      expect(sourceOffset(piece, marksSource, parent, index + 1, 'end')).toBe(to);
      // Just before it.
      expect(sourceOffset(piece, marksSource, parent, index, 'start')).toBe(from);
      // Inside what it draws, when it draws more than one character: a start takes it whole, and so does an end.
      const drawn = document.createTreeWalker(element!, NodeFilter.SHOW_TEXT).nextNode() as Text | null;
      if (drawn && drawn.length > 1 && element!.hasAttribute('data-atom')) {
        expect(sourceOffset(piece, marksSource, drawn, 1, 'start')).toBe(from);
        expect(sourceOffset(piece, marksSource, drawn, 1, 'end')).toBe(to);
      }
    },
  );
});
