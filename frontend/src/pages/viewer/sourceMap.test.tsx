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
