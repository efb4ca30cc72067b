// Between a place in a piece of a long text as drawn and the place in the
// text it came from, both ways: a selection across pieces is copied from the
// text, and a search hit found in the text is marked where it is drawn.
//
// A piece shown as it stands (or not parsed yet) holds its text as it is, so
// a place in it is a count of characters. A piece drawn as Markdown holds
// less than its text (no marks, no link addresses) and sometimes more (a
// list's numbers are no text, a footnote's back link is): each element
// carries where it stands in the piece's text (data-at, see MarkdownView),
// and inside the smallest element holding the place, the drawn characters
// are matched in order against the text, skipping what is not drawn.
import type { MarkdownPiece } from './textSplit';

export type PieceSource = Pick<MarkdownPiece, 'text' | 'start' | 'end' | 'lead'>;

/** Whether the piece is drawn as Markdown, not as its text. */
export const isDrawnMarkdown = (element: Element) => element.classList.contains('markdown-content');

/** The characters of the text nodes inside `root` before the point. */
export function textBefore(root: Node, node: Node, offset: number): string {
  const range = document.createRange();
  range.setStart(root, 0);
  range.setEnd(node, offset);
  return range.toString();
}

/** The point `offset` characters into the text nodes inside `root` (its end past them). */
export function pointAt(root: Node, offset: number): { node: Node; offset: number } {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let left = offset;
  let last: Text | null = null;
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    if (left <= node.length) return { node, offset: left };
    left -= node.length;
    last = node;
  }
  return last ? { node: last, offset: last.length } : { node: root, offset: root.childNodes.length };
}

interface Span {
  element: Element;
  start: number;
  end: number;
}

function spanOf(element: Element): Span | null {
  const at = /^(\d+):(\d+)$/.exec(element.getAttribute('data-at') ?? '');
  return at ? { element, start: Number(at[1]), end: Number(at[2]) } : null;
}

// The smallest element around `node` inside the piece that knows its place.
function spanAround(piece: Element, node: Node, text: string): Span {
  for (let element = node instanceof Element ? node : node.parentElement; element && element !== piece; element = element.parentElement) {
    const span = spanOf(element);
    if (span) return span;
  }
  return { element: piece, start: 0, end: text.length };
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

// A place in the piece's own text, as a place in the whole text.
const toWhole = (source: PieceSource, local: number) =>
  source.start + clamp(local - source.lead, 0, source.end - source.start);

// The first drawn character inside `root` after the point.
function characterAfter(root: Node, node: Node, offset: number): string {
  const range = document.createRange();
  range.setStart(node, offset);
  range.setEnd(root, root.childNodes.length);
  return range.toString().charAt(0);
}

/**
 * Where, in the whole text, a point inside a drawn piece stands. The start
 * of a selection stands at the character drawn after it (past the marks
 * before that character), its end just after the character drawn before it.
 */
export function sourceOffset(piece: Element, source: PieceSource, node: Node, offset: number, side: 'start' | 'end' = 'start'): number {
  if (!isDrawnMarkdown(piece)) return toWhole(source, textBefore(piece, node, offset).length);
  const span = spanAround(piece, node, source.text);
  const drawn = textBefore(span.element, node, offset);
  const { text } = source;
  let at = span.start;
  for (const character of drawn) {
    while (at < span.end && !text.startsWith(character, at)) at += 1;
    if (at >= span.end) break;
    at += character.length;
  }
  if (side === 'start' && at < span.end) {
    const next = characterAfter(span.element, node, offset);
    const found = next ? text.indexOf(next, at) : -1;
    if (found >= 0 && found < span.end) at = found;
  }
  return toWhole(source, Math.min(at, span.end));
}

// The smallest element of a drawn piece whose place holds `local`.
function spanHolding(piece: Element, local: number, text: string): Span {
  let best: Span = { element: piece, start: 0, end: text.length };
  for (const element of piece.querySelectorAll('[data-at]')) {
    const span = spanOf(element);
    // In document order, an element inside another comes after it.
    if (span && span.start <= local && local < span.end) best = span;
  }
  return best;
}

/**
 * The point inside a drawn piece where the character at `offset` of the
 * whole text is drawn: before the first drawn character that comes from
 * there or after.
 */
export function drawnPoint(piece: Element, source: PieceSource, offset: number): { node: Node; offset: number } {
  const local = offset - source.start + source.lead;
  if (!isDrawnMarkdown(piece)) return pointAt(piece, local);
  const span = spanHolding(piece, local, source.text);
  const walker = document.createTreeWalker(span.element, NodeFilter.SHOW_TEXT);
  let at = span.start;
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    for (let i = 0; i < node.length; i += 1) {
      const character = node.data[i]!;
      while (at < span.end && at < local && source.text[at] !== character) at += 1;
      if (at >= local) return { node, offset: i };
      at += 1;
    }
  }
  return pointAt(span.element, Infinity);
}
