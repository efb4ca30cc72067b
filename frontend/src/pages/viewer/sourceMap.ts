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
// are matched in order against the text, skipping what is not drawn. An
// element inside it with a place of its own (a link, drawn without its
// address; a footnote reference, drawn as its number) is passed whole, at
// its place; one drawn as something else than its text (data-atom: that
// number, an image's placeholder, a task's box) is a place as a whole.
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

// What a place in an element drawn as something else than its text stands at.
const isAtom = (element: Element) => element.hasAttribute('data-atom');

// The text nodes inside `root` and the elements with a place of their own
// (not what is inside them), in order.
function* placedIn(root: Node): Generator<Text | Span> {
  for (let child = root.firstChild; child; child = child.nextSibling) {
    if (child instanceof Text) yield child;
    else if (child instanceof Element) {
      const own = spanOf(child);
      if (own) yield own;
      else yield* placedIn(child);
    }
  }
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

/**
 * Where, in the whole text, a point inside a drawn piece stands. The start
 * of a selection stands at the character drawn after it (past the marks
 * before that character), its end just after the character drawn before it.
 */
export function sourceOffset(piece: Element, source: PieceSource, node: Node, offset: number, side: 'start' | 'end' = 'start'): number {
  if (!isDrawnMarkdown(piece)) return toWhole(source, textBefore(piece, node, offset).length);
  const span = spanAround(piece, node, source.text);
  if (isAtom(span.element)) {
    // Before all it draws, at its start; after all, at its end; a start
    // inside it takes it whole, and so does an end.
    const before = textBefore(span.element, node, offset).length;
    const all = span.element.textContent?.length ?? 0;
    const start = before === 0 || (before < all && side === 'start');
    return toWhole(source, start ? span.start : span.end);
  }
  const { text } = source;
  const point = document.createRange();
  point.setStart(node, offset);
  let at = span.start;
  // The drawn characters before the point, matched in order; then, for a
  // start, where the first thing drawn after it stands.
  let next: string | Span | null = null;
  for (const item of placedIn(span.element)) {
    if (!(item instanceof Text)) {
      if (point.comparePoint(item.element, 0) >= 0) {
        next = item;
        break;
      }
      at = Math.max(at, item.end);
      continue;
    }
    const drawn = item === node ? offset : point.comparePoint(item, 0) < 0 ? item.length : 0;
    for (const character of item.data.slice(0, drawn)) {
      while (at < span.end && !text.startsWith(character, at)) at += 1;
      if (at >= span.end) break;
      at += character.length;
    }
    if (at >= span.end) break;
    if (drawn < item.length) {
      next = item.data[drawn]!;
      break;
    }
  }
  if (side === 'start' && at < span.end && next !== null) {
    const found = typeof next === 'string' ? text.indexOf(next, at) : next.start;
    if (found >= at && found < span.end) at = found;
  }
  return toWhole(source, Math.min(at, span.end));
}

// The point just before an element (0) or just after it (1).
const beside = (element: Element, after: 0 | 1) => ({
  node: element.parentNode!,
  offset: Array.prototype.indexOf.call(element.parentNode!.childNodes, element) + after,
});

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
  if (isAtom(span.element)) return beside(span.element, local <= span.start ? 0 : 1);
  let at = span.start;
  for (const item of placedIn(span.element)) {
    if (!(item instanceof Text)) {
      if (at >= local || item.start >= local) return beside(item.element, 0);
      at = Math.max(at, item.end);
      continue;
    }
    for (let i = 0; i < item.length; i += 1) {
      const character = item.data[i]!;
      while (at < span.end && at < local && source.text[at] !== character) at += 1;
      if (at >= local) return { node: item, offset: i };
      at += 1;
    }
  }
  return pointAt(span.element, Infinity);
}
