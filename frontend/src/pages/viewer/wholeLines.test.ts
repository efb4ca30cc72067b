import { afterEach, describe, expect, it } from 'vitest';

import { selectWholeLines } from './wholeLines';

// Lines of a text shown as it stands, cut across three pieces (the second
// line runs over all three), then a piece drawn as Markdown.
const PIECES = ['first line\nsecond ', 'half of the second', ' line\nthird'];

function drawPieces() {
  const container = document.createElement('div');
  PIECES.forEach((text, index) => {
    const piece = document.createElement('div');
    piece.className = index > 0 ? 'markdown-piece is-plain is-continued' : 'markdown-piece is-plain';
    piece.textContent = text;
    container.append(piece);
  });
  const after = document.createElement('div');
  after.className = 'markdown-piece markdown-content';
  after.append(Object.assign(document.createElement('p'), { textContent: 'After' }));
  container.append(after);
  document.body.append(container);
  const pieces = [...container.children];
  return { pieces, text: (index: number) => pieces[index]!.firstChild! };
}

// A triple click as the browser takes it: the press sets the selection to
// what it selects in one piece, the release ends it.
function tripleClick(target: Element, select: () => void) {
  target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 3 }));
  select();
  target.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0, detail: 3 }));
  return getSelection()!.toString();
}

afterEach(() => {
  getSelection()?.removeAllRanges();
  document.body.replaceChildren();
});

describe('a triple click on lines cut across pieces', () => {
  selectWholeLines();
  // What the browser selects in the piece pressed: from the line's start
  // there, up to after its line break or up to what follows the piece.
  const SECOND = 'second half of the second line\n';
  const cases: [string, number, (d: ReturnType<typeof drawPieces>) => [Node, number, Node, number], string][] = [
    ['the part of the line in the first piece', 0, (d) => [d.text(0), 11, d.pieces[1]!, 0], SECOND],
    ['the part in the middle piece', 1, (d) => [d.text(1), 0, d.pieces[2]!, 0], SECOND],
    ['the part in the last piece', 2, (d) => [d.text(2), 0, d.text(2), 6], SECOND],
    ['a line inside the first piece', 0, (d) => [d.text(0), 0, d.text(0), 11], 'first line\n'],
    ['the last line, in one piece, before the Markdown', 2, (d) => [d.text(2), 6, d.pieces[3]!.firstChild!, 0], 'third'],
  ];
  it.each(cases)('%s selects the whole line', (_, pressed, range, wanted) => {
    const drawn = drawPieces();
    const [from, fromOffset, to, toOffset] = range(drawn);
    expect(tripleClick(drawn.pieces[pressed]!, () => getSelection()!.setBaseAndExtent(from, fromOffset, to, toOffset))).toBe(wanted);
  });

  it('keeps the direction of a selection made backwards', () => {
    const drawn = drawPieces();
    tripleClick(drawn.pieces[1]!, () => getSelection()!.setBaseAndExtent(drawn.pieces[2]!, 0, drawn.text(1), 0));
    const selection = getSelection()!;
    expect(selection.toString()).toBe(SECOND);
    expect([selection.anchorNode, selection.anchorOffset, selection.focusNode, selection.focusOffset]).toEqual([drawn.text(2), 6, drawn.text(0), 11]);
  });
});
