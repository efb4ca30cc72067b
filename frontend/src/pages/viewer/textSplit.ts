// How a text too costly to draw in one go is drawn: cut into pieces, each
// parsed and drawn on its own between two frames (those near the view
// first, then all the others in turn, see drawInTurn). What a piece costs
// is mostly what the browser does with it: a few microseconds a character
// to parse, draw and lay out, more for the marks that make elements of
// their own (a table's cells, links, emphasis). A piece is cut where
// parsing the pieces apart gives the same blocks as parsing the whole:
// between blocks, and inside a code block or a table (between its rows or
// lines) only when it alone costs more than a piece. A line too costly on
// its own (a paragraph of a hundred thousand characters took the browser
// seconds to lay out, again at every width) is shown as it stands, wrapped,
// in pieces of its own.
import { readReferences, type NoteReference, type TextReferences } from './textReferences';

/** A code block or a table cut across pieces, drawn as one. */
export interface CutBlock {
  kind: 'code' | 'table';
  /** Tells the cut blocks of one text apart. */
  id: number;
  /** A table's columns, the same in every piece (see cutTable). */
  columns?: readonly CutColumn[];
}

/** A run of a cell's text drawn on one row: in a code span (drawn in the code font) or not. */
export interface CellRun {
  text: string;
  code: boolean;
}

/** What sets how wide a column of a table cut across pieces is. */
export interface CutColumn {
  /** As wide as its widest cell's text, in characters, up to LONG_CELL (a cell of prose wraps). */
  characters: number;
  /** The widest runs of its cells that a row cannot break (a word, a number, an address; a short cell whole), as drawn: the head's, drawn bold, and the others. */
  head: readonly CellRun[];
  runs: readonly CellRun[];
}

/**
 * The characters of a table cell's text past which it holds prose (kept a
 * few words wide when the table is wider than its column), and up to which
 * it holds a word or two (a number, a date, a name), kept on one row.
 */
export const LONG_CELL = 40;
export const SHORT_CELL = 16;

export interface MarkdownPiece {
  text: string;
  /** Shown as it stands (a line too costly to parse), not as Markdown. */
  plain: boolean;
  /** Goes on from the piece before it, with no room between: a cut inside a text shown as it stands. */
  continued: boolean;
  /**
   * Where the piece's own lines stand in the whole text: whole.slice(start,
   * end) is text.slice(lead, lead + end - start). Before `lead` stand the
   * lines it repeats from before it (a table's head, a code block's opening
   * fence); after its own lines, a closing fence and the definitions of
   * the references it holds.
   */
  start: number;
  end: number;
  lead: number;
  /** Holds a run without blanks so long that the browser, breaking it into rows, shapes it over and over. */
  unbroken: boolean;
  /** Part of a code block or table cut across pieces. */
  cut?: CutBlock;
  /** Goes on with the cut block of the piece before it. */
  joins?: boolean;
  /**
   * In a text whose notes are drawn apart, after its last piece: the
   * piece's footnote references, as the whole text numbers them.
   */
  references?: NoteReference[];
  /**
   * The notes of the whole text, drawn once after its last piece from a text
   * of their own (no line of the text is the piece's own): where the notes
   * drawn there stand in the text.
   */
  notes?: readonly (readonly [number, number])[];
}

// Until it is drawn, a piece stands at about its height from its characters.
const ROW_CHARACTERS = 90;
const ROW_PX = 22;

/** From the characters alone: rows of 90 characters, 22 px each. */
export function roughPieceHeight(text: string): number {
  let lines = 0;
  let start = 0;
  while (start <= text.length) {
    const end = text.indexOf('\n', start);
    const length = (end < 0 ? text.length : end) - start;
    lines += Math.max(1, Math.ceil(length / ROW_CHARACTERS));
    if (end < 0) break;
    start = end + 1;
  }
  return lines * ROW_PX;
}

/** What a text drawn whole may cost: about 30 ms of prose in a fast browser. */
export const WHOLE_COST = 16000;
/** What one piece of a costlier text may cost. */
export const PIECE_COST = 16000;
/** A single line costing more than this is shown as it stands. */
export const LINE_COST = PIECE_COST;
/** The characters of a piece of a text shown as it stands. */
export const PLAIN_PIECE_CHARACTERS = 10000;

// A character costs 1; a mark that may make an element of its own costs
// more: a link's bracket, a code span's backtick, emphasis and quote marks,
// and a table cell's bar most.
const MARK_COSTS = new Uint8Array(128);
for (const mark of '[`*_~>') MARK_COSTS[mark.charCodeAt(0)] = 2;
MARK_COSTS['|'.charCodeAt(0)] = 6;
// Containers opened at the start of one line (quotes, list items): the parser
// and the page's renderer both nest once for each, so a line of thousands of
// them ran out of stack. Deeper than this, the line is shown as it stands.
const NESTING_LIMIT = 32;
const CONTAINER_MARK = /^ {0,3}(?:>|[*+-](?=[ \t]|$)|\d{1,9}[.)](?=[ \t]|$))[ \t]*/;

export const FENCE = /^ {0,3}(`{3,}|~{3,})/;
export const DEFINITION = /^ {0,3}\[\^?[^\]\n]+\]:/;
export const TABLE_DELIMITER = /^ {0,3}\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

/** About what parsing `text` as Markdown costs, in characters of prose. */
export function markdownCost(text: string): number {
  let cost = text.length;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code < 128) cost += MARK_COSTS[code]!;
  }
  return cost;
}

// How many containers a line opens at its start.
function nesting(line: string): number {
  let depth = 0;
  let rest = line;
  for (let found = CONTAINER_MARK.exec(rest); found && depth <= NESTING_LIMIT; found = CONTAINER_MARK.exec(rest)) {
    depth += 1;
    rest = rest.slice(found[0].length);
    if (found[0].length === 0) break;
  }
  return depth;
}

export const isBlank = (line: string) => line.trim() === '';
const isIndented = (line: string) => /^[ \t]/.test(line);

// A run this long without a blank is broken into rows anywhere; with kerning
// on, every break makes the browser shape the rest of the run again, so a
// run of tens of thousands of letters took it seconds to lay out.
const UNBROKEN_RUN = 500;

/** Whether `text` holds such a run. (One pass: a pattern tried at every place took 20 ms a megabyte.) */
export function isUnbroken(text: string): boolean {
  let run = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code === 0x20 || (code >= 0x09 && code <= 0x0d) || code === 0x3000) run = 0;
    else if (++run >= UNBROKEN_RUN) return true;
  }
  return false;
}

// The last `character` in text[from, to), or -1: looked for in that stretch
// only (looking back from its end over the whole text, for every piece of a
// megabyte line, read the line a hundred times).
function lastBetween(text: string, character: number, from: number, to: number): number {
  for (let i = to - 1; i >= from; i -= 1) if (text.charCodeAt(i) === character) return i;
  return -1;
}

interface Fence {
  mark: string;
  size: number;
}

// The fence a line opens or closes, given the one open before it.
export function fenceAfter(line: string, open: Fence | null): Fence | null {
  const marker = FENCE.exec(line);
  if (!marker) return open;
  const run = marker[1]!;
  if (open === null) return { mark: run[0]!, size: run.length };
  if (run[0] === open.mark && run.length >= open.size && line.trim() === run) return null;
  return open;
}

// The lines of a text with where each starts in it.
interface Lines {
  lines: readonly string[];
  offsets: readonly number[];
}

function linesOf(text: string): Lines {
  const lines = text.split('\n');
  const offsets: number[] = [];
  let at = 0;
  for (const line of lines) {
    offsets.push(at);
    at += line.length + 1;
  }
  return { lines, offsets };
}

// Where lines [from, to) stand in the text.
const spanOf = ({ lines, offsets }: Lines, from: number, to: number) => ({
  start: offsets[from]!,
  end: offsets[to - 1]! + lines[to - 1]!.length,
});

// Blocks of lines, as [from, to) ranges: a block starts after a blank line,
// outside code fences, with a line that is not indented (an indented one may
// go on with a list item or a code block above it). Also the lines of fenced
// code (1), where no reference is.
function blocksOf(lines: readonly string[]): { blocks: [number, number][]; code: Uint8Array } {
  const blocks: [number, number][] = [];
  const code = new Uint8Array(lines.length);
  let open: Fence | null = null;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i]!;
    const starts = open === null && (i === 0 || isBlank(lines[i - 1]!)) && !isBlank(line) && !isIndented(line);
    if (starts || blocks.length === 0) blocks.push([i, i]);
    blocks.at(-1)![1] = i + 1;
    const after = fenceAfter(line, open);
    if (open !== null || after !== null) code[i] = 1;
    open = after;
  }
  return { blocks, code };
}

// A line is a block or a row of its own, often.
const lineCost = (line: string) => (nesting(line) > NESTING_LIMIT ? Infinity : markdownCost(line) + 4);

// The letters of the scripts written joined (Arabic, Syriac, N'Ko,
// Mongolian and the others shaped like them): by code point ranges, which
// every browser's patterns know.
const JOINED_SCRIPTS: readonly [number, number][] = [
  [0x0600, 0x08ff],
  [0x1800, 0x18af],
  [0xa840, 0xa87f],
  [0x10ac0, 0x10aff],
  [0x10b80, 0x10baf],
  [0x10d00, 0x10d3f],
  [0x10f30, 0x10fdf],
  [0x1e900, 0x1e95f],
];
// Of those, the Arabic and Syriac letters that join the letter before them
// but never the one after (alef, dal, reh, waw, teh marbuta, and their
// kin), and the ones that join neither (hamza).
const JOINS_BEFORE_ONLY: readonly [number, number][] = [
  [0x0622, 0x0625], [0x0627, 0x0627], [0x0629, 0x0629], [0x062f, 0x0632], [0x0648, 0x0648],
  [0x0671, 0x0673], [0x0675, 0x0677], [0x0688, 0x0699], [0x06c0, 0x06c0], [0x06c3, 0x06cb],
  [0x06cd, 0x06cd], [0x06cf, 0x06cf], [0x06d2, 0x06d3], [0x06d5, 0x06d5], [0x06ee, 0x06ef],
  [0x0710, 0x0710], [0x0715, 0x0719], [0x071e, 0x071e], [0x0728, 0x0728], [0x072a, 0x072a],
  [0x072c, 0x072c], [0x072f, 0x072f], [0x074d, 0x074d],
];
const JOINS_NEITHER: readonly [number, number][] = [[0x0621, 0x0621], [0x0674, 0x0674]];
const ZERO_WIDTH_JOINER = 0x200d;
const TATWEEL = 0x0640;

const inRanges = (code: number, ranges: readonly [number, number][]) => ranges.some(([low, high]) => code >= low && code <= high);
const LETTER = /\p{L}/u;
const joinedLetter = (code: number) =>
  inRanges(code, JOINED_SCRIPTS) && LETTER.test(String.fromCodePoint(code)) && !inRanges(code, JOINS_NEITHER);
const joinsNext = (code: number) =>
  code === ZERO_WIDTH_JOINER || code === TATWEEL || (joinedLetter(code) && !inRanges(code, JOINS_BEFORE_ONLY));
const joinsBefore = (code: number) => code === ZERO_WIDTH_JOINER || code === TATWEEL || joinedLetter(code);

// What a character that belongs to the one before it is: a combining mark,
// a variation selector, an emoji's skin tone or tag, a joiner.
const EXTENDING = /[\p{M}\u200d\ufe00-\ufe0f\u{1f3fb}-\u{1f3ff}\u{e0020}-\u{e007f}\u{e0100}-\u{e01ef}]/u;
const isRegionalIndicator = (code: number | undefined) => code !== undefined && code >= 0x1f1e6 && code <= 0x1f1ff;

// Whether text[0, at) and text[at, …) draw as they would together: `at`
// is not inside a character (a surrogate pair, a letter and its marks, an
// emoji sequence, a flag) nor between two letters drawn joined.
function cleanCut(text: string, at: number): boolean {
  const next = text.codePointAt(at);
  const code = text.charCodeAt(at);
  if (next === undefined || (code >= 0xdc00 && code <= 0xdfff)) return false;
  if (EXTENDING.test(String.fromCodePoint(next))) return false;
  const lowBefore = text.charCodeAt(at - 1);
  const previous = lowBefore >= 0xdc00 && lowBefore <= 0xdfff && at >= 2 ? text.codePointAt(at - 2)! : lowBefore;
  if (previous === ZERO_WIDTH_JOINER) return false;
  if (isRegionalIndicator(next) && isRegionalIndicator(previous)) {
    // Flags are pairs of indicators: a cut goes between two pairs.
    let count = 0;
    for (let i = at - 2; i >= 0 && isRegionalIndicator(text.codePointAt(i)); i -= 2) count += 1;
    if (count % 2 === 1) return false;
  }
  // The letter before the cut, behind its marks.
  let letter = previous;
  let start = previous > 0xffff ? at - 2 : at - 1;
  while (start > 0 && EXTENDING.test(String.fromCodePoint(letter))) {
    const low = text.charCodeAt(start - 1);
    start -= low >= 0xdc00 && low <= 0xdfff && start >= 2 ? 2 : 1;
    letter = text.codePointAt(start)!;
  }
  return !(joinsNext(letter) && joinsBefore(next));
}

// Where to cut a run without blanks that goes on past `end`: the last place
// in [from, end] where the two sides draw as they would together; if there
// is none, `end` itself, kept out of a surrogate pair.
function runCut(text: string, from: number, end: number): number {
  for (let at = end; at > from; at -= 1) if (cleanCut(text, at)) return at;
  const code = text.charCodeAt(end - 1);
  return code >= 0xd800 && code <= 0xdbff ? end - 1 : end;
}

/**
 * A text shown as it stands, in pieces of at most PLAIN_PIECE_CHARACTERS:
 * each cut after a line break near the end of the piece when there is one,
 * else after a blank, else between two characters that draw apart as they
 * do together (not inside a letter with its marks, an emoji, a flag, nor
 * between two Arabic letters drawn joined). Every piece
 * after the first goes on with the one before it. `at`: where the text
 * stands in the whole.
 */
export function plainPieces(text: string, at = 0): MarkdownPiece[] {
  const pieces: MarkdownPiece[] = [];
  let start = 0;
  while (start < text.length) {
    let end = Math.min(text.length, start + PLAIN_PIECE_CHARACTERS);
    if (end < text.length) {
      const near = start + PLAIN_PIECE_CHARACTERS * 0.9;
      const lineBreak = lastBetween(text, 0x0a, near, end);
      const blank = lineBreak < 0 ? lastBetween(text, 0x20, near, end) : -1;
      if (lineBreak >= 0) end = lineBreak + 1;
      else if (blank >= 0) end = blank + 1;
      else end = runCut(text, Math.ceil(near), end);
    }
    const own = text.slice(start, end);
    pieces.push({
      text: own,
      plain: true,
      continued: start > 0,
      start: at + start,
      end: at + end,
      lead: 0,
      unbroken: isUnbroken(own),
    });
    start = end;
  }
  return pieces;
}

// A table row's cells (a bar after a backslash is the cell's own).
function cells(row: string): string[] {
  const inner = row.trim().replace(/^\|/, '').replace(/(?<!\\)\|$/, '');
  return inner.split(/(?<!\\)\|/);
}

// The marks a cell may draw otherwise than they are written.
const CELL_MARKS = /[`[\\<*~!]/;
const CODE_SPAN = /(`+)([^`]|[^`][\s\S]*?[^`])\1(?!`)/g;

// About what a cell's text draws, in runs of the text font and of the code
// font: a link or an image as its text, a footnote reference as a number of
// two figures, an address without its brackets, without emphasis marks or
// escapes. (Wider than drawn where it guesses, never narrower.)
function drawnCell(cell: string): CellRun[] {
  if (!CELL_MARKS.test(cell)) return [{ text: cell, code: false }];
  const plain = (text: string) =>
    text
      .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/\[\^[^\]\s]+\]/g, '00')
      .replace(/!?\[([^\]]*)\]\[[^\]]*\]/g, '$1')
      .replace(/<([a-z][\w+.-]*:[^>\s]*)>/gi, '$1')
      .replace(/\*+|~~/g, '')
      .replace(/\\(.)/g, '$1');
  const runs: CellRun[] = [];
  let from = 0;
  for (const span of cell.matchAll(CODE_SPAN)) {
    if (span.index > from) runs.push({ text: plain(cell.slice(from, span.index)), code: false });
    runs.push({ text: span[2]!.trim(), code: true });
    from = span.index + span[0].length;
  }
  if (from < cell.length) runs.push({ text: plain(cell.slice(from)), code: false });
  return runs;
}

// About how wide a character is drawn in a sans-serif font, against a
// figure (the figures and most small letters): the narrowest letters and
// marks less than half, the round capitals and the widest letters more.
// Enough to rank runs of the same length, whose widest few are then
// measured (see cutTable).
const CHARACTER_WIDTHS = new Float32Array(128).fill(1);
for (const [width, characters] of [
  [0.45, "ijlI'|!.,:;"],
  [0.6, 'ftr()[]{}/\\-`"'],
  [0.85, 'csz?*_^JF'],
  [1.1, 'ABEKLPRSTXYZ&'],
  [1.25, 'CDGHNOQUV+<=>~#'],
  [1.5, 'mwMW%@'],
] as const) {
  for (const character of characters) CHARACTER_WIDTHS[character.charCodeAt(0)] = width;
}

// The ideographs and syllables of the scripts written without blanks (and
// full-width forms): about two figures wide, a row may break beside each.
const isWide = (code: number) =>
  code >= 0x1100 &&
  (code <= 0x11ff || (code >= 0x2e80 && code <= 0xa4cf) || (code >= 0xac00 && code <= 0xd7af) || (code >= 0xf900 && code <= 0xfaff) || (code >= 0xff00 && code <= 0xffef));

const isBlankCode = (code: number) => code === 0x20 || (code >= 0x09 && code <= 0x0d) || code === 0xa0 || code === 0x3000;

// How many of a column's widest runs are kept, to be measured in the fonts
// they are drawn in (the guess ranks runs of the same length roughly).
const WIDEST_RUNS = 16;

interface Weighed {
  run: CellRun;
  weight: number;
}

// The weight of the narrowest run kept, once as many as are kept are.
const narrowest = (kept: readonly Weighed[]) => (kept.length >= WIDEST_RUNS ? kept.at(-1)!.weight : 0);

// Keeps a run among the widest in `kept`, widest first.
function keepWidest(kept: Weighed[], text: string, code: boolean, weight: number): void {
  if (weight <= narrowest(kept)) return;
  let at = kept.length;
  for (; at > 0 && kept[at - 1]!.weight <= weight; at -= 1) {
    const known = kept[at - 1]!;
    if (known.weight === weight && known.run.text === text && known.run.code === code) return;
  }
  kept.splice(at, 0, { run: { text, code }, weight });
  if (kept.length > WIDEST_RUNS) kept.pop();
}

// Keeps the widest of the runs a row cannot break in `text`: a row breaks it
// as prose, at blanks, after a hyphen or a question mark, and beside every
// ideograph. (In one pass: a cut table is tens of thousands of cells.)
function keepRuns(kept: Weighed[], text: string, code: boolean): void {
  let start = 0;
  let weight = 0;
  for (let i = 0; i <= text.length; i += 1) {
    const character = i < text.length ? text.charCodeAt(i) : 0x20;
    // Where a run ends, and the next starts.
    let end = -1;
    let next = i + 1;
    if (isBlankCode(character)) end = i;
    else if (isWide(character)) {
      // (The run before it, then the ideograph alone.)
      if (weight > narrowest(kept)) keepWidest(kept, text.slice(start, i), code, weight);
      [start, weight, end] = [i, 2, i + 1];
    } else {
      weight += character < 128 ? CHARACTER_WIDTHS[character]! : 1;
      if (character === 0x2d || character === 0x3f) end = i + 1;
    }
    if (end < 0) continue;
    if (weight > narrowest(kept)) keepWidest(kept, text.slice(start, end), code, weight);
    start = next;
    weight = 0;
  }
}

// About how wide a text is drawn on one row, in figures.
function rowWeight(text: string): number {
  let weight = 0;
  for (let i = 0; i < text.length; i += 1) {
    const character = text.charCodeAt(i);
    weight += character < 128 ? CHARACTER_WIDTHS[character]! : isWide(character) ? 2 : 1;
  }
  return weight;
}

// The columns of a table cut across pieces, from its rows (the head, its
// delimiter row, the others): what each piece, laid out apart, sets every
// column's width by, so the pieces line up.
function tableColumns(rows: readonly string[]): CutColumn[] {
  const count = cells(rows[1]!).length;
  const columns = Array.from({ length: count }, () => ({ characters: 3, head: [] as Weighed[], runs: [] as Weighed[] }));
  rows.forEach((row, index) => {
    if (index === 1) return;
    cells(row).forEach((cell, at) => {
      const column = columns[at];
      const source = cell.trim();
      if (!column || source === '') return;
      const kept = index === 0 ? column.head : column.runs;
      // (A cell that can neither widen the column nor hold a run wider than
      // those kept: none of its characters is wider than two figures.)
      if ((source.length <= column.characters || column.characters >= LONG_CELL) && 2 * source.length <= narrowest(kept)) return;
      const drawn = drawnCell(source);
      const length = drawn.reduce((total, run) => total + run.text.length, 0);
      column.characters = Math.max(column.characters, Math.min(LONG_CELL, length));
      // A short cell stays on one row.
      if (source.length <= SHORT_CELL) {
        const text = drawn.map((run) => run.text).join('');
        keepWidest(kept, text, drawn.every((run) => run.code), rowWeight(text));
      } else for (const run of drawn) keepRuns(kept, run.text, run.code);
    });
  });
  const runs = (kept: readonly Weighed[]) => kept.map(({ run }) => run);
  return columns.map((column) => ({ characters: column.characters, head: runs(column.head), runs: runs(column.runs) }));
}

// A table cut across pieces. Its columns are read from its rows when a piece
// of it is first drawn: most of a long text is not drawn at first.
function cutTable(id: number, rows: readonly string[]): CutBlock {
  let columns: readonly CutColumn[] | undefined;
  return {
    kind: 'table',
    id,
    get columns() {
      return (columns ??= tableColumns(rows));
    },
  };
}

// A piece's footnote references, at their places in its text, in a text
// whose notes are drawn apart.
function referencesOf(references: TextReferences, start: number, end: number, lead: number): Pick<MarkdownPiece, 'references'> {
  if (!references.notesApart) return {};
  return { references: references.notesIn(start, end).map((reference) => ({ ...reference, at: reference.at - start + lead })) };
}

// A block too costly for one piece, cut between its lines, before a line
// that is not indented where it can. A piece cut inside a code block closes
// it, and the next one opens it again; a table repeats its head rows in
// every piece. A code block cut so starts a piece of its own and the text
// after it starts the next one, so the code's pieces can be drawn as one box.
function splitBlock(text: Lines, from: number, to: number, references: TextReferences, ids: { next: number }): MarkdownPiece[] {
  const { lines, offsets } = text;
  const table = to - from > 2 && lines[from]!.includes('|') && TABLE_DELIMITER.test(lines[from + 1]!);
  const head = spanOf(text, from, Math.min(to, from + 2));
  const tableBlock: CutBlock | undefined = table ? cutTable(ids.next++, lines.slice(from, to)) : undefined;
  const pieces: MarkdownPiece[] = [];
  let open: Fence | null = null;
  let opener = '';
  let openerLine = -1;
  // The cut code block being gathered: undefined outside one, null for one
  // that shares its first piece with other text (drawn as boxes apart).
  let code: CutBlock | null | undefined;
  let blockPieces = 0;
  // The lines the piece being gathered repeats from before it (and whether
  // they hold the table's head), then its own.
  let repeated: string[] = [];
  let headRepeated = false;
  let ownFrom = from;
  let ownTo = from;
  let cost = 0;
  const begin = (at: number) => {
    headRepeated = table && pieces.length > 0;
    repeated = [...(headRepeated ? lines.slice(from, from + 2) : []), ...(open ? [opener] : [])];
    ownFrom = at;
    ownTo = at;
    cost =
      repeated.reduce((total, line) => total + lineCost(line), 0) +
      (headRepeated ? references.definitionsCost(head.start, head.end) : 0);
  };
  // Tells a piece, or the plain pieces of a line, which cut block they are part of.
  const place = (piece: MarkdownPiece) => {
    const block = tableBlock ?? code;
    if (!block) return;
    piece.cut = block;
    piece.joins = blockPieces > 0;
    blockPieces += 1;
  };
  const flush = (next: number) => {
    const own = lines.slice(ownFrom, ownTo);
    if (!own.every(isBlank)) {
      const closing = open ? [open.mark.repeat(open.size)] : [];
      const lead = repeated.length > 0 ? repeated.join('\n').length + 1 : 0;
      const span = spanOf(text, ownFrom, ownTo);
      const used: [number, number][] = headRepeated ? [[head.start, head.end], [span.start, span.end]] : [[span.start, span.end]];
      const pieceText = [...repeated, ...own, ...closing].join('\n') + references.definitionsFor(used);
      const piece: MarkdownPiece = {
        text: pieceText,
        plain: false,
        continued: false,
        ...span,
        lead,
        unbroken: isUnbroken(pieceText),
        ...referencesOf(references, span.start, span.end, lead),
      };
      // The code goes on in the next piece: this one starts a cut block.
      if (open !== null && code === undefined) {
        code = ownFrom === openerLine && !isIndented(opener) ? { kind: 'code', id: ids.next++ } : null;
        blockPieces = 0;
      }
      place(piece);
      pieces.push(piece);
    }
    if (open === null && code !== undefined) code = undefined;
    begin(next);
  };
  begin(from);
  for (let i = from; i < to; i += 1) {
    const line = lines[i]!;
    const costs = lineCost(line);
    if (costs > LINE_COST) {
      flush(i);
      // Inside a code block cut across pieces, these go on with it.
      if (open !== null && code === undefined) {
        code = null;
        blockPieces = 0;
      }
      for (const piece of plainPieces(line, offsets[i])) {
        place(piece);
        pieces.push(piece);
      }
      begin(i + 1);
      continue;
    }
    if (open === null && ownTo > ownFrom && !isIndented(line) && fenceAfter(line, null) !== null) flush(i);
    // An indented line may go on with a list item above it: cut before it
    // only inside a code block, or when the piece would grow far too big.
    const cuttable = open !== null || !isIndented(line) || cost + costs > LINE_COST;
    if (ownTo > ownFrom && cost + costs > PIECE_COST && cuttable) flush(i);
    const before = open;
    open = fenceAfter(line, open);
    if (before === null && open !== null) {
      opener = line;
      openerLine = i;
    }
    // The closing fence of a code block the last piece already closed.
    if (before !== null && open === null && ownTo === ownFrom && repeated.includes(opener)) {
      code = undefined;
      begin(i + 1);
      continue;
    }
    ownTo = i + 1;
    cost += costs + references.definitionsCost(offsets[i]!, offsets[i]! + line.length);
    // The end of a code block cut across pieces: what follows starts a piece.
    if (before !== null && open === null && code) flush(i + 1);
  }
  flush(to);
  // A table that fitted in one piece after all is no cut block.
  if (tableBlock && blockPieces < 2) {
    for (const piece of pieces) {
      delete piece.cut;
      delete piece.joins;
    }
  }
  return pieces;
}

/**
 * `text` in pieces to parse apart: the whole text as one piece when it costs
 * no more than WHOLE_COST (nearly every message), else blocks gathered into
 * pieces of about PIECE_COST, big blocks cut between their lines, and lines costlier
 * than LINE_COST shown as they stand. Each piece is given the link and
 * footnote definitions of the references it holds, so they resolve (their
 * cost counted in its own); the notes the text refers to come last, in a
 * piece of their own (see textReferences).
 */
export function markdownPieces(text: string): MarkdownPiece[] {
  if (markdownCost(text) <= WHOLE_COST && !text.split('\n').some((line) => nesting(line) > NESTING_LIMIT)) {
    return [{ text, plain: false, continued: false, start: 0, end: text.length, lead: 0, unbroken: isUnbroken(text) }];
  }
  const whole = linesOf(text);
  const { lines } = whole;
  const { blocks, code } = blocksOf(lines);
  const costs = lines.map(lineCost);
  const references = readReferences(text, lines, whole.offsets, code, (index) => costs[index]! > LINE_COST, markdownCost);
  const ids = { next: 0 };
  const pieces: MarkdownPiece[] = [];
  // The blocks gathered for the next piece: lines [from, to).
  let from = 0;
  let to = 0;
  let cost = 0;
  const flush = () => {
    const gathered = lines.slice(from, to);
    if (!gathered.every(isBlank)) {
      const span = spanOf(whole, from, to);
      const pieceText = gathered.join('\n') + references.definitionsFor([[span.start, span.end]]);
      pieces.push({
        text: pieceText,
        plain: false,
        continued: false,
        ...span,
        lead: 0,
        unbroken: isUnbroken(pieceText),
        ...referencesOf(references, span.start, span.end, 0),
      });
    }
    from = to;
    cost = 0;
  };
  for (const [blockFrom, blockTo] of blocks) {
    let blockCost = 0;
    for (let i = blockFrom; i < blockTo; i += 1) blockCost += costs[i]!;
    const span = spanOf(whole, blockFrom, blockTo);
    blockCost += references.definitionsCost(span.start, span.end);
    if (blockCost > PIECE_COST) {
      flush();
      pieces.push(...splitBlock(whole, blockFrom, blockTo, references, ids));
      from = blockTo;
      to = blockTo;
      continue;
    }
    if (to > from && cost + blockCost > PIECE_COST) flush();
    to = blockTo;
    cost += blockCost;
  }
  flush();
  // The notes: no line of the text is their own, so every place in them
  // stands at the text's end.
  const notes = references.notes;
  if (notes !== null) {
    pieces.push({
      text: notes,
      plain: false,
      continued: false,
      start: text.length,
      end: text.length,
      lead: notes.length,
      unbroken: isUnbroken(notes),
      notes: references.noteSpans,
    });
  }
  return pieces;
}
