// A search hit opened in its conversation: where the words stand in the
// message's text, marked where they are drawn and scrolled to.
//
// The words are found as the search page finds them (case-insensitive,
// literally, longer words first), at the stretch of the text where they
// stand closest together, the one the hit's excerpt showed. The piece of a
// long text holding them is drawn at once; they are marked with a highlight
// of the page (no element is added around them, so the text, its copy and
// the browser's find are untouched) and brought into the visible part of the
// column below its sticky header, again each frame while the pieces and
// cards above them settle at their drawn heights, until they stay.
import type { Message } from '../../api/types';
import { CARD_MARGIN, cardPlace } from './scrollPlace';
import { drawnPoint, pointAt, textBefore, type PieceSource } from './sourceMap';

export interface HitRange {
  start: number;
  end: number;
}

/** Where in a message the hit's words stand: a part and the words' places in its text. */
export interface MessageHit {
  part: number;
  ranges: readonly HitRange[];
}

const escapePattern = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The words of the query found in `text` where they stand closest together:
// the shortest stretch holding every word found anywhere in it.
function closestWords(text: string, query: string, locale?: string): HitRange[] {
  const words = new Map<string, number>();
  for (const word of query.split(/\s+/u)) {
    if (word !== '' && !words.has(word.toLocaleLowerCase(locale))) words.set(word.toLocaleLowerCase(locale), words.size);
  }
  if (words.size === 0) return [];
  const pattern = new RegExp(
    `(${[...words.keys()]
      .sort((a, b) => b.length - a.length)
      .map(escapePattern)
      .join('|')})`,
    'giu',
  );
  const found: (HitRange & { word: number })[] = [];
  for (const match of text.matchAll(pattern)) {
    const word = words.get(match[0].toLocaleLowerCase(locale));
    if (word !== undefined) found.push({ start: match.index, end: match.index + match[0].length, word });
  }
  if (found.length === 0) return [];
  const wanted = new Set(found.map((match) => match.word)).size;
  const inWindow = new Map<number, number>();
  let best = { from: 0, to: 0, length: Infinity };
  let left = 0;
  found.forEach((match, right) => {
    inWindow.set(match.word, (inWindow.get(match.word) ?? 0) + 1);
    while (inWindow.size === wanted) {
      const first = found[left]!;
      if (match.end - first.start < best.length) best = { from: left, to: right + 1, length: match.end - first.start };
      const count = inWindow.get(first.word)! - 1;
      if (count === 0) inWindow.delete(first.word);
      else inWindow.set(first.word, count);
      left += 1;
    }
  });
  return found.slice(best.from, best.to).map(({ start, end }) => ({ start, end }));
}

/** The first text of the message holding the query's words, and where they stand in it. */
export function findHit(message: Message, query: string, locale?: string): MessageHit | null {
  const parts = message.content ?? [];
  for (let part = 0; part < parts.length; part += 1) {
    const content = parts[part]!;
    if (content.type !== 'text' && content.type !== 'quoted_content') continue;
    const text = (content as { text?: unknown }).text;
    if (typeof text !== 'string') continue;
    const ranges = closestWords(text, query, locale);
    if (ranges.length > 0) return { part, ranges };
  }
  return null;
}

/**
 * Where a word of the whole text is drawn inside a piece, as a range: found
 * from its place in the text, and checked against the drawn characters; when
 * they differ, the same word drawn nearest to that place.
 */
export function drawnRange(piece: Element, source: PieceSource, word: HitRange, whole: string): Range | null {
  const from = drawnPoint(piece, source, word.start);
  const to = drawnPoint(piece, source, word.end);
  const range = document.createRange();
  range.setStart(from.node, from.offset);
  range.setEnd(to.node, to.offset);
  const wanted = whole.slice(word.start, word.end).toLowerCase();
  if (range.toString().toLowerCase() === wanted) return range;
  const drawn = (piece.textContent ?? '').toLowerCase();
  const near = textBefore(piece, from.node, from.offset).length;
  let best = -1;
  for (let at = drawn.indexOf(wanted); at >= 0; at = drawn.indexOf(wanted, at + 1)) {
    if (best < 0 || Math.abs(at - near) < Math.abs(best - near)) best = at;
    if (at > near) break;
  }
  if (best < 0) return null;
  const start = pointAt(piece, best);
  const end = pointAt(piece, best + wanted.length);
  range.setStart(start.node, start.offset);
  range.setEnd(end.node, end.offset);
  return range;
}

const HIGHLIGHT = 'search-hit';

interface HighlightSet {
  add(range: AbstractRange): unknown;
  delete(range: AbstractRange): unknown;
}

/** Marks the ranges with the page's search highlight; answers the function that takes the marks off. */
export function markRanges(ranges: readonly Range[]): () => void {
  const registry = (globalThis.CSS as unknown as { highlights?: Map<string, HighlightSet> } | undefined)?.highlights;
  const Make = (globalThis as unknown as { Highlight?: new () => HighlightSet }).Highlight;
  if (!registry || !Make || ranges.length === 0) return () => {};
  let highlight = registry.get(HIGHLIGHT);
  if (!highlight) {
    highlight = new Make();
    registry.set(HIGHLIGHT, highlight);
  }
  const marks = highlight;
  for (const range of ranges) marks.add(range);
  return () => {
    for (const range of ranges) marks.delete(range);
  };
}

// How far to scroll for the hit: a card that fits in the visible part is
// centred there (as any highlighted card); a taller one shows its top when
// the hit is in its first screen, else the hit is centred.
function hitDelta(card: Element, hit: DOMRect): { column: Element; delta: number } | null {
  const found = cardPlace(card);
  if (!found) return null;
  const { top, height, areaTop, areaBottom } = found.place;
  const middle = (areaTop + areaBottom) / 2;
  if (height <= areaBottom - areaTop - 2 * CARD_MARGIN) return { column: found.column, delta: top + height / 2 - middle };
  if (hit.bottom - top + areaTop + CARD_MARGIN <= areaBottom - CARD_MARGIN) {
    return { column: found.column, delta: top - (areaTop + CARD_MARGIN) };
  }
  return { column: found.column, delta: hit.top + hit.height / 2 - middle };
}

// Frames in a row with the hit in its place before the following ends, and
// the most frames it follows (what is above may keep settling for a while;
// not forever).
const STEADY_FRAMES = 20;
const MAX_FRAMES = 900;

/**
 * Brings the hit into view, and again each frame while what is above it
 * settles, until it has stayed in place for a while; a wheel or a press in
 * the column, or any key, ends it (the reader has taken over). Answers the
 * function that ends it.
 */
export function followHit(range: Range, card: Element): () => void {
  const column = card.closest('.split-viewer');
  if (!column || typeof requestAnimationFrame === 'undefined') return () => {};
  let frame = 0;
  let frames = 0;
  let steady = 0;
  const events = ['wheel', 'pointerdown', 'touchstart'] as const;
  const stop = () => {
    cancelAnimationFrame(frame);
    for (const name of events) column.removeEventListener(name, stop);
    window.removeEventListener('keydown', stop, true);
  };
  for (const name of events) column.addEventListener(name, stop, { passive: true });
  // A key scrolls the column wherever the focus is.
  window.addEventListener('keydown', stop, true);
  const step = () => {
    frames += 1;
    if (!card.isConnected || frames > MAX_FRAMES) return stop();
    const rect = range.getBoundingClientRect();
    const place = rect.width > 0 || rect.height > 0 ? hitDelta(card, rect) : null;
    // (A hit near the end may not be centred: the column scrolls no further.)
    const before = place?.column.scrollTop;
    if (place && Math.abs(place.delta) >= 1) place.column.scrollTop += place.delta;
    if (place && place.column.scrollTop === before) steady += 1;
    else steady = 0;
    if (steady >= STEADY_FRAMES) return stop();
    frame = requestAnimationFrame(step);
    return undefined;
  };
  frame = requestAnimationFrame(step);
  return stop;
}
