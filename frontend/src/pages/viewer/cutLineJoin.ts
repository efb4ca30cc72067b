// A line of text shown as it stands, cut into pieces, reads as one block: the
// piece before a cut ends in a row that stops short of the right edge, and the
// piece after it would start on a row of its own, leaving a short row in the
// middle of a run. Each piece that goes on from the one before starts its
// first row beside that last row instead: indented by the row's width and
// pulled up by one line.
//
// Pieces in view are placed here, again when one comes into view or changes
// size; the others as they are drawn ahead of the reader (see drawInTurn).
// A piece not drawn yet is not laid out: it and the piece after it wait.
//
// Where the two pieces share a row, each box is cut back to the part of the
// row it draws, so a press or a drag there reaches the character under the
// pointer, whichever piece holds it; a double click on a word the cut runs
// through selects the whole word, and a triple click the whole line (see
// wholeLines).

import { scrollBarHeld, whenScrollBarFree } from './thumbHold';
import { selectWholeLines } from './wholeLines';

const CONTINUED = '.markdown-piece.is-plain.is-continued';
const WAITING = '.is-waiting';
// Passes in a row with a piece moving, since the last change from outside,
// before the placing waits for the next such change.
const MAX_PASSES = 8;

// Where the piece goes: its indent and its pull up, or none.
interface Placement {
  piece: HTMLElement;
  indent: number;
  pull: number;
}

function measure(piece: HTMLElement): Placement | null {
  const before = piece.previousElementSibling;
  const text = before?.lastChild;
  if (!(before instanceof HTMLElement) || !before.matches('.is-plain') || text?.nodeType !== Node.TEXT_NODE) return null;
  if (piece.matches(WAITING) || before.matches(WAITING)) return null;
  const data = (text as Text).data;
  const none = { piece, indent: 0, pull: 0 };
  // A cut after a line break starts a row anyway.
  if (!data || data.endsWith('\n')) return none;
  const last = lastRow(text as Text);
  const box = before.getBoundingClientRect();
  const style = getComputedStyle(before);
  const left = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
  const right = box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
  // Beside the row, the next piece reads on only where both sides of the
  // cut run left to right: the row ending in its last character on the
  // right, the next piece starting its row with its first on the left. A
  // run right to left ends its row on the left, and the next piece beside
  // it would be drawn over it, or read before it.
  if (!last || !startsOnTheLeft(piece)) return none;
  // A row that reaches the edge, or nearly, leaves no room beside it.
  if (last.width === 0 || right - last.right < 2 * last.width) return none;
  // Nor does one too short for the word the next piece starts with (a run
  // is broken anywhere, a word would have gone to the next row whole).
  if (right - last.right < firstWordWidth(piece)) return none;
  return { piece, indent: last.right - left, pull: parseFloat(getComputedStyle(piece).lineHeight) || last.height };
}

// How far along a row the characters of a text node are looked at, back
// from its end or on from its start: more than a row holds.
const ROW_SPAN = 400;

// The boxes of the characters of `text` in [from, to) on the row of `row`.
function boxesOnRow(text: Text, from: number, to: number, row: DOMRect): DOMRect[] {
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

// The box of the last character of `text`, when it ends the last row on
// its right; null when the row runs on past it (right to left).
function lastRow(text: Text): DOMRect | null {
  const code = text.data.charCodeAt(text.length - 1);
  const at = code >= 0xdc00 && code <= 0xdfff && text.length > 1 ? text.length - 2 : text.length - 1;
  const last = characterBox(text, at);
  const row = boxesOnRow(text, Math.max(0, text.length - ROW_SPAN), text.length, last);
  return row.some((rect) => rect.right > last.right + 0.5) ? null : last;
}

// Whether the first character of the piece starts its first row on the left.
function startsOnTheLeft(piece: HTMLElement): boolean {
  const text = piece.firstChild;
  if (text?.nodeType !== Node.TEXT_NODE || !(text as Text).length) return false;
  const first = characterBox(text as Text, 0);
  const row = boxesOnRow(text as Text, 0, Math.min((text as Text).length, ROW_SPAN), first);
  return !row.some((rect) => rect.left < first.left - 0.5);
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

// Where a piece stands beside the row before it, as it was placed: its
// indent and its pull up, or null on a row of its own.
function placedAt(piece: Element | null): { indent: number; pull: number } | null {
  if (!(piece instanceof HTMLElement) || !piece.matches(CONTINUED) || !piece.style.textIndent) return null;
  return { indent: parseFloat(piece.style.textIndent), pull: -parseFloat(piece.style.marginTop) };
}

// The two sides of a shared row lie in both pieces' boxes: the piece pulled
// up lies over the part the piece before draws, and drawn later it would
// take every press and drag there, putting the caret at its own start
// whatever character was under the pointer; the piece before lies under
// the part after its last character, where it draws only the mark of a
// selection going on past its end, over the next piece's first characters.
// Each box is cut back to the rows it draws: the first from the indent on,
// the last up to the end of its text, so the browser finds the character
// under the pointer on both sides of the cut, and a selection is marked
// once. The first row's corner stops a pixel short of the indent, where a
// glyph may lean left; a press there is on the right half of the row's
// last character, which is the cut either way.
function clipToOwnRows(piece: Element | null): void {
  if (!(piece instanceof HTMLElement) || !piece.matches('.markdown-piece.is-plain')) return;
  const own = placedAt(piece);
  const after = placedAt(piece.nextElementSibling);
  if (!own && !after) {
    piece.style.clipPath = '';
    return;
  }
  const corner = own ? `${Math.max(0, own.indent - 1)}px` : '0';
  const points = [`${corner} 0`, '100% 0'];
  if (after) {
    const x = `${after.indent}px`;
    const y = `calc(100% - ${after.pull}px)`;
    points.push(`100% ${y}`, `${x} ${y}`, `${x} 100%`);
  } else points.push('100% 100%');
  points.push('0 100%');
  if (own) points.push(`0 ${own.pull}px`, `${corner} ${own.pull}px`);
  piece.style.clipPath = `polygon(${points.join(', ')})`;
}

// Answers whether the piece moved.
function apply({ piece, indent, pull }: Placement): boolean {
  const textIndent = indent === 0 ? '' : `${Math.round(indent * 2) / 2}px`;
  const marginTop = indent === 0 ? '' : `${-pull}px`;
  if (piece.style.textIndent === textIndent && piece.style.marginTop === marginTop) return false;
  piece.style.textIndent = textIndent;
  piece.style.marginTop = marginTop;
  clipToOwnRows(piece);
  clipToOwnRows(piece.previousElementSibling);
  return true;
}

/**
 * Places a piece that goes on from the one before it beside that one's last
 * row, or on a row of its own; both must be laid out (not out of sight).
 */
export function placeBeside(piece: HTMLElement): void {
  if (!piece.matches(CONTINUED)) return;
  const placement = measure(piece);
  if (placement) apply(placement);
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
    const placements = pieces.map(measure);
    let moved = false;
    for (const placement of placements) if (placement && apply(placement)) moved = true;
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
