// A line of text shown as it stands, cut into pieces, reads as one block: the
// piece before a cut ends in a row that stops short of the edge, and the
// piece after it would start on a row of its own, leaving a short row in the
// middle of a run. Each piece that goes on from the one before starts its
// first row beside that last row instead, pulled up by one line, in the
// order the line reads there (see cutDirection): where it reads left to
// right, indented by the row's width; inside a run drawn right to left, the
// next piece's part of the run to the left of the first piece's part, as a
// row of the line drawn whole shows them. There the next piece's first row
// leaves room after its part of the run for the first piece's part, and the
// first piece's part is moved on past it: each piece carries a mark of the
// line's direction on the other side of the cut (a right-to-left mark drawn
// before or after its text, which copies and finds never see), so the
// browser orders the characters beside the cut as in the whole line, and
// that mark is the box that takes the room.
//
// Pieces in view are placed here, again when one comes into view or changes
// size; the others as they are drawn ahead of the reader (see drawInTurn).
// A piece not drawn yet is not laid out: it and the piece after it wait.
//
// Where the two pieces share a row, each box is cut back to the parts of the
// row it draws, so a press or a drag there reaches the character under the
// pointer, whichever piece holds it; a double click on a word the cut runs
// through selects the whole word, and a triple click the whole line (see
// wholeLines).

import { cutDirection, type CutDirection } from './cutDirection';
import { scrollBarHeld, whenScrollBarFree } from './thumbHold';
import { selectWholeLines } from './wholeLines';

const CONTINUED = '.markdown-piece.is-plain.is-continued';
const WAITING = '.is-waiting';
// Passes in a row with a piece moving, since the last change from outside,
// before the placing waits for the next such change.
const MAX_PASSES = 8;
// The marks of a run drawn right to left going on across the cut: on the
// piece before it (its text's end) and on the piece after it (its start).
const RUNS_ON = 'cutRunsOn';
const RUNS_FROM = 'cutRunsFrom';
// The room the next piece leaves after its part of the run, and how far the
// piece before moves its part on: custom properties the marks' boxes take.
const ROOM = '--cut-room';
const SHIFT = '--cut-shift';

/**
 * Where two pieces share a row, in px from the start of the text's box. Read
 * left to right: the first piece's part up to `a`, the next one's after it.
 * Read right to left: left to right, what the first piece holds before the
 * run (to `a`), the next piece's part of the run (to `b`), the first
 * piece's part (to `c`), and what the next piece holds after the run (when
 * `rest`).
 */
interface Shared {
  reads: 'ltr' | 'rtl';
  a: number;
  b: number;
  c: number;
  rest: boolean;
  pull: number;
}

// Where each piece that goes on from the one before stands beside it, and
// how far each piece before a cut read right to left moved its part on (at
// the width of its box then).
const sharedRows = new WeakMap<HTMLElement, Shared>();
const shifts = new WeakMap<HTMLElement, { shift: number; width: number }>();
const directions = new WeakMap<HTMLElement, { before: string; after: string; direction: CutDirection }>();

// Where the piece goes: its indent, its pull up and the room it leaves (none
// for a row of its own), with what the first piece's part was measured at.
interface Placement {
  piece: HTMLElement;
  before: HTMLElement;
  reads: 'ltr' | 'rtl' | null;
  indent: number;
  pull: number;
  room: number;
  /** Read right to left: where the run stands in the texts. */
  runEnd: number;
}

const textOf = (piece: Element | null): Text | null =>
  piece instanceof HTMLElement && piece.matches('.is-plain') && piece.childNodes.length === 1 && piece.firstChild?.nodeType === Node.TEXT_NODE
    ? (piece.firstChild as Text)
    : null;

// Which way the line reads on at the cut before `piece`, its marks set to
// match (once for the pieces' texts).
function directionAt(piece: HTMLElement, before: HTMLElement, first: Text, next: Text): CutDirection {
  const known = directions.get(piece);
  if (known && known.before === first.data && known.after === next.data) return known.direction;
  const direction = cutDirection(first.data, next.data);
  directions.set(piece, { before: first.data, after: next.data, direction });
  const rtl = direction.reads === 'rtl';
  if ((before.dataset[RUNS_ON] === 'rtl') !== rtl) {
    if (rtl) before.dataset[RUNS_ON] = 'rtl';
    else delete before.dataset[RUNS_ON];
  }
  if ((piece.dataset[RUNS_FROM] === 'rtl') !== rtl) {
    if (rtl) piece.dataset[RUNS_FROM] = 'rtl';
    else delete piece.dataset[RUNS_FROM];
  }
  return direction;
}

// The left and right ends of the text's box.
function textEdges(element: HTMLElement): { left: number; right: number } {
  const box = element.getBoundingClientRect();
  const style = getComputedStyle(element);
  return {
    left: box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft),
    right: box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight),
  };
}

function measure(piece: HTMLElement): Placement | null {
  const before = piece.previousElementSibling;
  const first = textOf(before);
  const next = textOf(piece);
  if (!(before instanceof HTMLElement) || !first || !next) return null;
  if (piece.matches(WAITING) || before.matches(WAITING)) return null;
  const none: Placement = { piece, before, reads: null, indent: 0, pull: 0, room: 0, runEnd: 0 };
  // A cut after a line break starts a row anyway.
  if (!first.data || first.data.endsWith('\n') || !next.data) return none;
  const direction = directionAt(piece, before, first, next);
  if (direction.reads === 'apart') return none;
  const last = characterBox(first, lastAt(first));
  if (last.width === 0) return none;
  const row = boxesOnRow(first, Math.max(0, first.length - ROW_SPAN), first.length, last);
  const { left, right } = textEdges(before);
  const pull = parseFloat(getComputedStyle(piece).lineHeight) || last.height;
  let indent: number;
  let room = 0;
  if (direction.reads === 'ltr') {
    // The row ends where its rightmost character does (the last one, or a
    // run right to left ending at the cut, drawn from its end on).
    indent = Math.max(...row.map((rect) => rect.right)) - left;
  } else {
    // The first piece's part of the run, where its text draws it with its
    // part moved on (taken back here); what the row holds before the run
    // stands to its left.
    const shift = shifts.get(before)?.shift ?? 0;
    const run = boxesOnRow(first, Math.max(direction.runStart, first.length - ROW_SPAN), first.length, last);
    const ahead = boxesOnRow(first, Math.max(0, first.length - ROW_SPAN), direction.runStart, last);
    if (run.length === 0) return none;
    const runLeft = Math.min(...run.map((rect) => rect.left));
    const runRight = Math.max(...run.map((rect) => rect.right));
    if (ahead.some((rect) => rect.right > runLeft - shift + 0.5)) return none;
    indent = runLeft - shift - left;
    room = runRight - runLeft;
  }
  // A row that reaches the edge, or nearly, leaves no room beside it.
  const free = right - left - indent - room;
  if (free < 2 * last.width) return none;
  // Nor does one too short for the word the next piece starts with (a run
  // is broken anywhere, a word would have gone to the next row whole).
  if (free < firstWordWidth(piece)) return none;
  return { piece, before, reads: direction.reads, indent, pull, room, runEnd: direction.runEnd };
}

// How far along a row the characters of a text node are looked at, back
// from its end or on from its start: more than a row holds.
const ROW_SPAN = 400;

// The boxes of the characters of `text` in [from, to) on the row of `row`.
function boxesOnRow(text: Text, from: number, to: number, row: DOMRect): DOMRect[] {
  if (to <= from) return [];
  const range = document.createRange();
  range.setStart(text, from);
  range.setEnd(text, to);
  return [...range.getClientRects()].filter((rect) => rect.width > 0 && Math.abs(rect.top - row.top) < row.height / 2);
}

// The box of one character (a surrogate pair whole).
function characterBox(text: Text, at: number): DOMRect {
  const code = text.data.charCodeAt(at);
  const end = code >= 0xd800 && code <= 0xdbff && at + 1 < text.length ? at + 2 : at + 1;
  const range = document.createRange();
  range.setStart(text, at);
  range.setEnd(text, end);
  return range.getBoundingClientRect();
}

// Where the last character of `text` starts (a surrogate pair whole).
function lastAt(text: Text): number {
  const code = text.data.charCodeAt(text.length - 1);
  return code >= 0xdc00 && code <= 0xdfff && text.length > 1 ? text.length - 2 : text.length - 1;
}

// The longest a word is that still goes to the next row whole; a longer run
// is broken anywhere (overflow-wrap), so it fills the row beside the cut.
const WORD_LIMIT = 200;

// How wide the word at the start of the piece is drawn, over the rows it
// may be broken across; 0 when the piece starts with a blank or a run.
function firstWordWidth(piece: HTMLElement): number {
  const text = piece.firstChild;
  if (text?.nodeType !== Node.TEXT_NODE) return 0;
  const data = (text as Text).data;
  const end = data.slice(0, WORD_LIMIT + 1).search(/\s/);
  if (end <= 0) return 0;
  const range = document.createRange();
  range.setStart(text, 0);
  range.setEnd(text, end);
  let width = 0;
  for (const rect of range.getClientRects()) width += rect.width;
  return width;
}

// The parts of a row a piece does not draw: [from, to) in px from the start
// of its text's box, Infinity for its end.
type Gaps = [number, number][];

// The two sides of a shared row lie in both pieces' boxes: the piece pulled
// up lies over the part the piece before draws, and drawn later it would
// take every press and drag there, putting the caret at its own start
// whatever character was under the pointer; the piece before lies under
// the parts the next one draws, where it draws only the mark of a selection
// going on past its end, over the next piece's characters. Each box is cut
// back to the parts of its rows it draws, so the browser finds the
// character under the pointer on both sides of the cut, and a selection is
// marked once. The next piece's parts reach a pixel further than its
// characters, where a glyph may lean over; a press there is on the outer
// half of the row's character on the other side, which is the cut either
// way.
function gapsOnFirstRow(shared: Shared): Gaps {
  const gaps: Gaps = [];
  if (shared.a > 1) gaps.push([0, shared.a - 1]);
  if (shared.reads === 'rtl') gaps.push([shared.b + 1, shared.rest ? shared.c - 1 : Infinity]);
  return gaps;
}

function gapsOnLastRow(shared: Shared): Gaps {
  if (shared.reads === 'ltr') return [[shared.a, Infinity]];
  const gaps: Gaps = [[shared.a, shared.b]];
  if (shared.rest) gaps.push([shared.c, Infinity]);
  return gaps;
}

const x = (at: number, offset: number) => (at === Infinity ? '100%' : `${at + offset}px`);

function clipToOwnRows(piece: Element | null): void {
  if (!(piece instanceof HTMLElement) || !piece.matches('.markdown-piece.is-plain')) return;
  const own = sharedRows.get(piece);
  const after = piece.nextElementSibling instanceof HTMLElement ? sharedRows.get(piece.nextElementSibling) : undefined;
  if (!own && !after) {
    piece.style.clipPath = '';
    return;
  }
  // From the box's edge to its text's.
  const style = getComputedStyle(piece);
  const offset = parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
  const points = ['0 0'];
  for (const [from, to] of own ? gapsOnFirstRow(own) : []) {
    points.push(`${x(from, offset)} 0`, `${x(from, offset)} ${own!.pull}px`, `${x(to, offset)} ${own!.pull}px`, `${x(to, offset)} 0`);
  }
  points.push('100% 0', '100% 100%');
  const bottom = after ? gapsOnLastRow(after).reverse() : [];
  for (const [from, to] of bottom) {
    const y = `calc(100% - ${after!.pull}px)`;
    points.push(`${x(to, offset)} 100%`, `${x(to, offset)} ${y}`, `${x(from, offset)} ${y}`, `${x(from, offset)} 100%`);
  }
  points.push('0 100%');
  piece.style.clipPath = `polygon(${points.join(', ')})`;
}

// Sets a style property, answering whether it changed. (A length is read
// back rounded: one within a hundredth of a pixel is the same.)
function setStyle(element: HTMLElement, name: string, value: string): boolean {
  const now = element.style.getPropertyValue(name);
  if (now === value || (now && value && Math.abs(parseFloat(now) - parseFloat(value)) < 0.01)) return false;
  if (value) element.style.setProperty(name, value);
  else element.style.removeProperty(name);
  return true;
}

const px = (value: number) => (value === 0 ? '' : `${value}px`);

// Moves the first piece's part of a run read right to left on by `shift`.
function shiftRun(before: HTMLElement, shift: number): boolean {
  if (shift === 0) shifts.delete(before);
  else shifts.set(before, { shift, width: before.clientWidth });
  return setStyle(before, SHIFT, px(shift));
}

// Places the piece (read left to right, done; read right to left, with its
// first row left to be measured). Answers whether it moved.
function apply({ piece, before, reads, indent, pull, room }: Placement): boolean {
  // (A half pixel at a time, read left to right: no movement for a width
  // that rounds the same.)
  const textIndent = reads === null || indent === 0 ? '' : `${reads === 'ltr' ? Math.round(indent * 2) / 2 : indent}px`;
  let moved = setStyle(piece, 'text-indent', textIndent);
  moved = setStyle(piece, 'margin-top', reads === null ? '' : `${-pull}px`) || moved;
  moved = setStyle(piece, ROOM, reads === 'rtl' ? px(room) : '') || moved;
  if (reads !== 'rtl') moved = shiftRun(before, 0) || moved;
  // Read right to left, the row is known, and the boxes cut back, once the
  // next piece's first row is measured (finishRun).
  if (reads === 'rtl') return moved;
  if (reads === 'ltr') sharedRows.set(piece, { reads, a: parseFloat(textIndent) || 0, b: 0, c: 0, rest: false, pull });
  else sharedRows.delete(piece);
  clipToOwnRows(piece);
  clipToOwnRows(before);
  return moved;
}

// The second half of placing a piece beside a run read right to left, once
// its first row is laid out: where its part of the run ends there, and the
// first piece's part moved on to it. Answers whether anything moved.
function finishRun({ piece, before, indent, pull, room, runEnd }: Placement): boolean {
  const first = textOf(before)!;
  const next = textOf(piece)!;
  const { left, right } = textEdges(piece);
  const last = characterBox(first, lastAt(first));
  const start = characterBox(next, 0);
  // The characters on the first row, but the blanks it ends in where it
  // breaks: the browser draws those at the row's end, whatever the
  // direction (as it does on every row of the line).
  let end = 0;
  while (end < Math.min(next.length, ROW_SPAN) && Math.abs(characterBox(next, end).top - start.top) < start.height / 2) end += 1;
  if (end < next.length) while (end > 0 && /\s/.test(next.data[end - 1]!)) end -= 1;
  const head = boxesOnRow(next, 0, Math.min(runEnd, end), start);
  const rest = boxesOnRow(next, runEnd, end, start);
  const headRight = Math.max(...head.map((rect) => rect.right)) - left;
  const headLeft = Math.min(...head.map((rect) => rect.left)) - left;
  const restLeft = Math.min(...rest.map((rect) => rect.left)) - left;
  // The browser drew the row otherwise than the characters' classes told,
  // or the parts do not fit in it: the piece goes on a row of its own.
  const fits = headRight + room <= right - left + 0.5;
  if (Math.abs(start.top - last.top) > 1 || head.length === 0 || headLeft < indent - 0.5 || restLeft < headRight + room - 0.5 || !fits) {
    return apply({ piece, before, reads: null, indent: 0, pull: 0, room: 0, runEnd: 0 }) || true;
  }
  const shared: Shared = { reads: 'rtl', a: indent, b: headRight, c: headRight + room, rest: rest.length > 0, pull };
  const known = sharedRows.get(piece);
  const same =
    known?.reads === 'rtl' && (['a', 'b', 'c', 'pull'] as const).every((key) => Math.abs(known[key] - shared[key]) < 0.01) && known.rest === shared.rest;
  const moved = shiftRun(before, headRight - indent);
  if (same && !moved) return false;
  sharedRows.set(piece, shared);
  clipToOwnRows(piece);
  clipToOwnRows(before);
  return true;
}

// A part moved on at another width may no longer fit beside the next
// piece's: it is taken back before the piece before is measured.
function dropStaleShift(piece: HTMLElement): boolean {
  const before = piece.previousElementSibling;
  if (!(before instanceof HTMLElement)) return false;
  const known = shifts.get(before);
  return known !== undefined && known.width !== before.clientWidth && shiftRun(before, 0);
}

/**
 * Places a piece that goes on from the one before it beside that one's last
 * row, or on a row of its own; both must be laid out (not out of sight).
 */
export function placeBeside(piece: HTMLElement): void {
  if (!piece.matches(CONTINUED)) return;
  dropStaleShift(piece);
  const placement = measure(piece);
  if (!placement) return;
  apply(placement);
  if (placement.reads === 'rtl') finishRun(placement);
}

// How far into the piece on the other side of a cut the rest of a word is
// looked for; a run longer than this is no word a double click should reach.
const WORD_SPAN = 200;

// The word a double click selected, when a cut runs through it: the browser
// stops a word where its piece ends, so the part on the other side is added.
function wholeWordAcrossCut(): void {
  const selection = getSelection();
  if (!selection || selection.rangeCount !== 1 || typeof Intl.Segmenter !== 'function') return;
  const range = selection.getRangeAt(0);
  const { startContainer: start, endContainer: end } = range;
  if (range.collapsed || start.nodeType !== Node.TEXT_NODE || end.nodeType !== Node.TEXT_NODE) return;
  const words = new Intl.Segmenter(document.documentElement.lang || undefined, { granularity: 'word' });
  // The word that reaches across the cut between `before` and `after`, found
  // from the character on the given side of it; its ends as offsets into
  // `before` and `after`, or null when no word reaches across.
  const wordAt = (before: Text, after: Text, side: 'before' | 'after') => {
    const left = before.data.slice(-WORD_SPAN);
    const joined = left + after.data.slice(0, WORD_SPAN);
    const found = words.segment(joined).containing(side === 'before' ? left.length - 1 : left.length);
    if (!found?.isWordLike || found.index >= left.length || found.index + found.segment.length <= left.length) return null;
    if (found.index === 0 && left.length === WORD_SPAN) return null;
    if (found.index + found.segment.length === joined.length && after.length > WORD_SPAN) return null;
    return { from: before.length - (left.length - found.index), to: found.index + found.segment.length - left.length };
  };
  let [from, to] = [{ node: start, offset: range.startOffset }, { node: end, offset: range.endOffset }];
  const endPiece = end.parentElement;
  const next = endPiece?.nextElementSibling;
  if (range.endOffset === (end as Text).length && next?.matches(CONTINUED) && next.firstChild?.nodeType === Node.TEXT_NODE) {
    const word = wordAt(end as Text, next.firstChild as Text, 'before');
    if (word) to = { node: next.firstChild, offset: word.to };
  }
  const startPiece = start.parentElement;
  const previous = startPiece?.previousElementSibling;
  if (range.startOffset === 0 && startPiece?.matches(CONTINUED) && previous?.matches('.is-plain') && previous.lastChild?.nodeType === Node.TEXT_NODE) {
    const word = wordAt(previous.lastChild as Text, start as Text, 'after');
    if (word) from = { node: previous.lastChild, offset: word.from };
  }
  if (from.node !== start || to.node !== end) selection.setBaseAndExtent(from.node, from.offset, to.node, to.offset);
}

/** Keeps the pieces inside `container` joined; answers the cleanup. */
export function joinPieces(container: HTMLElement): () => void {
  if (typeof ResizeObserver === 'undefined' || typeof IntersectionObserver === 'undefined') return () => {};
  selectWholeLines();
  container.addEventListener('dblclick', wholeWordAcrossCut);
  const inView = new Set<Element>();
  let frame = 0;
  let passes = 0;
  let stopWaiting = () => {};
  // In the next frame, not in the observer's own callback: placing a piece
  // changes sizes the observer reports again.
  const pass = () => {
    frame = 0;
    // A piece pulled up shortens the text by a line, which a drag of the
    // scroll bar cannot make up for in the same frame: the pieces are
    // placed once the thumb is let go.
    if (scrollBarHeld()) {
      stopWaiting();
      stopWaiting = whenScrollBarFree(schedule);
      return;
    }
    // All read before any is written, so the browser lays the text out once.
    // A piece placed moves the last row of the piece it goes on to: another
    // pass follows while any moved (a few, for the pieces in view).
    const pieces = [...container.querySelectorAll<HTMLElement>(CONTINUED)].filter((piece) => inView.has(piece));
    let moved = false;
    for (const piece of pieces) if (dropStaleShift(piece)) moved = true;
    const placements = pieces.map(measure);
    for (const placement of placements) if (placement && apply(placement)) moved = true;
    // Beside a run read right to left, the next piece's first row laid out
    // (once for all) tells where the first piece's part goes.
    for (const placement of placements) if (placement?.reads === 'rtl' && finishRun(placement)) moved = true;
    passes = moved ? passes + 1 : 0;
    if (moved && passes < MAX_PASSES) frame = requestAnimationFrame(pass);
  };
  // Something changed from outside: the passes start counting again.
  const schedule = () => {
    passes = 0;
    if (!frame) frame = requestAnimationFrame(pass);
  };
  const sizes = new ResizeObserver(schedule);
  const sight = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (entry.isIntersecting) inView.add(entry.target);
        else inView.delete(entry.target);
      }
      schedule();
    },
    { root: container.closest('.split-viewer') },
  );
  sizes.observe(container);
  for (const piece of container.querySelectorAll('.markdown-piece')) {
    sizes.observe(piece);
    if (piece.matches(CONTINUED)) sight.observe(piece);
  }
  return () => {
    container.removeEventListener('dblclick', wholeWordAcrossCut);
    if (frame) cancelAnimationFrame(frame);
    stopWaiting();
    sizes.disconnect();
    sight.disconnect();
  };
}
