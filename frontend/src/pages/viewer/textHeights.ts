// About how tall a piece of a long text is drawn, until it has been drawn
// once: a piece out of sight is not laid out and stands at this height, so
// the nearer it is to the drawn height, the less the message grows or
// shrinks under the reader as pieces come into view and are laid out.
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
// about half a word's room.
function rowsOf(text: string, perCharacter: number, width: number): number {
  let rows = 0;
  const lines = text.split('\n');
  // A line break at the very end starts no row of its own.
  if (lines.length > 1 && lines.at(-1) === '') lines.pop();
  for (const line of lines) {
    const usable = line.includes(' ') ? width - 4 * perCharacter : width;
    rows += Math.max(1, Math.ceil((line.length * perCharacter) / Math.max(usable, perCharacter)));
  }
  return rows;
}

interface Column {
  /** The pieces shown as they stand in this element, by index. */
  pieces: { index: number; element: HTMLElement }[];
  holder: HTMLElement;
  probes: HTMLElement[];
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
      column = { pieces: [], holder, probes: [] };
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
      for (const { index } of column.pieces) heights.set(index, rowsOf(pieces[index]!.text, perCharacter, room) * lineHeight);
    }
  } finally {
    for (const column of columns.values()) column.holder.remove();
  }
  return heights.size > 0 ? heights : null;
}

const padding = (style: CSSStyleDeclaration) => (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
