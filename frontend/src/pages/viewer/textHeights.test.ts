import { describe, expect, it } from 'vitest';

import { markdownPieceHeight, type BlockMetrics } from './textHeights';
import type { CutBlock, MarkdownPiece } from './textSplit';

// Prose of 8 px a character in lines of 20 px, 8 px between blocks; a code
// line of 18 px in a box that adds 22 px; a table row of one line 30 px
// high, cells whose padding and border take 17 px across, 1 px of table
// border.
const METRICS: BlockMetrics = {
  room: 400,
  character: 8,
  line: 20,
  gap: 8,
  codeLine: 18,
  codeFrame: 22,
  row: 30,
  tableFrame: 1,
  cellSides: 17,
  zero: 8,
};

const piece = (text: string, cut?: CutBlock, joins?: boolean): MarkdownPiece => ({
  text,
  plain: false,
  continued: false,
  start: 0,
  end: text.length,
  lead: 0,
  unbroken: false,
  ...(cut ? { cut, joins } : {}),
});

const CODE = '```ts\na\nb\nc\n```';
const SMALL_TABLE = '| A | B |\n| - | - |\n| x | y |';
// A note of 99 characters beside a cell of one.
const WIDE_TABLE = `| A | Note |\n| - | - |\n| x | ${'word '.repeat(20).trim()} |`;

describe('markdownPieceHeight', () => {
  it.each([
    { case: 'a code block: its lines and its box, at any width', text: CODE, room: 400, height: 3 * 18 + 22 },
    { case: 'a code block in a narrow column', text: CODE, room: 100, height: 3 * 18 + 22 },
    { case: 'a piece of a code block cut across pieces: its lines alone', text: CODE, cut: { kind: 'code', id: 0 }, room: 400, height: 3 * 18 },
    { case: 'a table whose cells fit: a line a row', text: SMALL_TABLE, room: 400, height: 1 + 2 * 30 },
    // The note's column takes 809 of 834 parts of the room; less 17 px of
    // sides and half a word of 4 characters, 792 px of note wrap in 3 lines
    // at 400 px, 2 at 800.
    { case: 'a table whose cells wrap, in a narrow column', text: WIDE_TABLE, room: 400, height: 1 + 2 * 30 + 2 * 20 },
    { case: 'a table whose cells wrap, in a wide column', text: WIDE_TABLE, room: 800, height: 1 + 2 * 30 + 20 },
    {
      case: 'a piece that goes on with a cut table: no head',
      text: SMALL_TABLE,
      cut: { kind: 'table', id: 1, columns: [50, 50], characters: 10 },
      joins: true,
      room: 400,
      height: 1 + 30,
    },
    { case: 'prose, then a code block: with the room between them', text: 'Some words here\n\n```\na\n```', room: 400, height: 20 + 8 + 18 + 22 },
  ] satisfies { case: string; text: string; cut?: CutBlock; joins?: boolean; room: number; height: number }[])(
    '$case',
    ({ text, cut, joins, room, height }) => {
      expect(markdownPieceHeight(piece(text, cut, joins), { ...METRICS, room })).toBe(height);
    },
  );
});
