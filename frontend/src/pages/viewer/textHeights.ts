// How tall the pieces of a long text stand. A piece out of sight is not
// laid out: until it has been once, it stands at an estimate, and the
// nearer that is to its drawn height, the less the message grows or shrinks
// as pieces come into view. The pieces shown as they stand are laid out
// ahead of the reader, one after the other between frames, so out of sight
// too they stand at the height they are drawn at, whatever the script.
import { placeBeside } from './cutLineJoin';
import { requestAheadDraw } from './drawQueue';
import { scrollBarHeld, whenScrollBarFree } from './thumbHold';
import type { MarkdownPiece } from './textSplit';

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

// The characters measured for their width: a few samples spread over the
// pieces shown as they stand (measuring every piece of a megabyte cost the
// expanding click more than the rest of it).
const SAMPLE_CHARACTERS = 256;
const SAMPLES = 12;

// Rows of `text`, shown as it stands and wrapped at `width`, with characters
// `perCharacter` wide on average. A row of words ends at a blank, leaving
// about half a word's room; a tab reaches on to the next stop, `tab` apart,
// half of that on average.
function rowsOf(text: string, perCharacter: number, tab: number, width: number): number {
  let rows = 0;
  const lines = text.split('\n');
  // A line break at the very end starts no row of its own.
  if (lines.length > 1 && lines.at(-1) === '') lines.pop();
  for (const line of lines) {
    const tabs = line.length - line.replaceAll('\t', '').length;
    const usable = tabs > 0 || line.includes(' ') ? width - 4 * perCharacter : width;
    const length = line.length * perCharacter + tabs * Math.max(0, tab / 2 - perCharacter);
    rows += Math.max(1, Math.ceil(length / Math.max(usable, perCharacter)));
  }
  return rows;
}

interface Column {
  /** The pieces shown as they stand in this element, by index. */
  pieces: { index: number; element: HTMLElement }[];
  holder: HTMLElement;
  probes: HTMLElement[];
  /** A tab alone, as wide as a tab stop. */
  tab: HTMLElement;
}

/**
 * The heights of the pieces shown as they stand inside `container`, by
 * index: their rows at the width of the column they stand in, each as wide
 * as the characters of a few samples of them are on average in the font
 * they are drawn in (measured in one layout, beside the pieces, not inside
 * them: the pieces themselves are not laid out), each row a line high. Null
 * when nothing can be measured (a document that lays nothing out).
 */
export function plainPieceHeights(container: HTMLElement, pieces: readonly MarkdownPiece[]): Map<number, number> | null {
  const columns = new Map<Element, Column>();
  pieces.forEach((piece, index) => {
    if (!piece.plain) return;
    const element = container.querySelector<HTMLElement>(`[data-piece="${index}"]`);
    const parent = element?.parentElement;
    if (!element || !parent) return;
    let column = columns.get(parent);
    if (!column) {
      const holder = document.createElement('div');
      holder.style.cssText = 'position:absolute;visibility:hidden;height:0;overflow:hidden;white-space:pre;contain:strict';
      const tab = document.createElement('span');
      tab.textContent = '\t';
      holder.append(tab, document.createElement('br'));
      column = { pieces: [], holder, probes: [], tab };
      columns.set(parent, column);
    }
    column.pieces.push({ index, element });
  });
  if (columns.size === 0) return null;
  for (const [parent, column] of columns) {
    const step = Math.max(1, Math.floor(column.pieces.length / SAMPLES));
    for (let at = 0; at < column.pieces.length; at += step) {
      const piece = pieces[column.pieces[at]!.index]!;
      const probe = document.createElement('span');
      probe.style.fontKerning = piece.unbroken ? 'none' : '';
      probe.textContent = piece.text.slice(0, SAMPLE_CHARACTERS).replace(/[\n\t]/g, ' ');
      column.holder.append(probe, document.createElement('br'));
      column.probes.push(probe);
    }
    parent.append(column.holder);
  }
  const heights = new Map<number, number>();
  try {
    for (const [parent, column] of columns) {
      let width = 0;
      let characters = 0;
      for (const probe of column.probes) {
        width += probe.getBoundingClientRect().width;
        characters += probe.textContent!.length;
      }
      const style = getComputedStyle(column.pieces[0]!.element);
      const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
      const room = parent.clientWidth - padding(getComputedStyle(parent));
      const perCharacter = characters > 0 ? width / characters : 0;
      if (!(perCharacter > 0) || !(room > 0) || !(lineHeight > 0)) continue;
      const tab = column.tab.getBoundingClientRect().width;
      for (const { index } of column.pieces) heights.set(index, rowsOf(pieces[index]!.text, perCharacter, tab, room) * lineHeight);
    }
  } finally {
    for (const column of columns.values()) column.holder.remove();
  }
  return heights.size > 0 ? heights : null;
}

const padding = (style: CSSStyleDeclaration) => (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);

// The pieces laid out at least once: out of sight they keep the height they
// were drawn at (the browser remembers it), where the others stand at an
// estimate.
const drawnPieces = new WeakSet<Element>();
let watchingDrawn = false;

/** Whether the piece has been laid out (in view, or ahead of the reader). */
export const wasDrawn = (piece: Element) => drawnPieces.has(piece);

/** Notes a piece laid out by the page itself. */
export const markDrawn = (piece: Element) => {
  drawnPieces.add(piece);
};

/** Notes the pieces as the browser lays them out on coming near the view. */
export function watchPiecesDrawn(): void {
  if (watchingDrawn || typeof document === 'undefined') return;
  watchingDrawn = true;
  document.addEventListener(
    'contentvisibilityautostatechange',
    (event) => {
      const target = event.target;
      if (!(event as Event & { skipped?: boolean }).skipped && target instanceof Element && target.matches('.markdown-piece')) {
        drawnPieces.add(target);
      }
    },
    true,
  );
}

const PLAIN = '.markdown-piece.is-plain';
const DRAWN = '--piece-drawn';

/**
 * Lays out the pieces shown as they stand inside `container` one after the
 * other, in their order, between frames once what is in view is drawn:
 * each placed beside the one before it (see cutLineJoin), and out of sight
 * after that at the height it was drawn at. A piece stays laid out through
 * one frame, so the browser remembers that height; the one before the next
 * to lay out stays until that one is placed beside it. Laid out again when
 * the width of the column changes. Answers the cleanup.
 */
export function layOutInTurn(container: HTMLElement): () => void {
  if (typeof ResizeObserver === 'undefined' || typeof requestAnimationFrame === 'undefined') return () => {};
  let pieces: HTMLElement[] = [];
  let next = 0;
  let width = -1;
  let cancel = () => {};
  let frame = 0;
  // Laid out by hand, to go back out of sight once a frame has drawn them.
  const shown = new Set<HTMLElement>();
  const release = (keep: HTMLElement | undefined) => {
    for (const piece of shown) {
      if (piece === keep) continue;
      piece.style.contentVisibility = '';
      shown.delete(piece);
    }
  };
  const afterFrame = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        frame = 0;
        release(next < pieces.length ? pieces[next - 1] : undefined);
      });
    });
  };
  const step = () => {
    const piece = pieces[next];
    if (!piece?.isConnected) return;
    // Out of a drag of the scroll bar's way, which lays out the pieces it
    // passes (see steadyDrag).
    if (scrollBarHeld()) {
      cancel = whenScrollBarFree(() => (cancel = requestAheadDraw(step)));
      return;
    }
    piece.style.contentVisibility = 'visible';
    shown.add(piece);
    placeBeside(piece);
    piece.style.setProperty(DRAWN, `${piece.getBoundingClientRect().height}px`);
    markDrawn(piece);
    next += 1;
    afterFrame();
    if (next < pieces.length) cancel = requestAheadDraw(step);
  };
  const start = () => {
    cancel();
    pieces = [...container.querySelectorAll<HTMLElement>(PLAIN)];
    next = 0;
    if (pieces.length > 0) cancel = requestAheadDraw(step);
  };
  const sizes = new ResizeObserver(() => {
    const now = container.clientWidth;
    if (now === width) return;
    width = now;
    start();
  });
  sizes.observe(container);
  return () => {
    cancel();
    sizes.disconnect();
    cancelAnimationFrame(frame);
    release(undefined);
  };
}
