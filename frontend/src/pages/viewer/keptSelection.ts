// A piece of a long text drawn while the selection lies in it (the browser's
// find selects a word in a piece still shown as its text) keeps the
// selection: over the same characters of the text, drawn as Markdown, and
// where it was in the view.
import { drawnPoint, sourceOffset, type PieceSource } from './sourceMap';

interface Point {
  node: Node;
  offset: number;
}

/** Runs `draw`, which draws `piece` anew, keeping the selection that has an end inside it. */
export function drawKeepingSelection(piece: Element, source: PieceSource, draw: () => void): void {
  const selection = document.getSelection();
  const range = selection && selection.rangeCount > 0 ? selection.getRangeAt(0) : null;
  if (!selection || !range || !(piece.contains(range.startContainer) || piece.contains(range.endContainer))) {
    draw();
    return;
  }
  // Each end inside the piece as a place in the text; an end outside it stays.
  const place = (node: Node, offset: number, side: 'start' | 'end') =>
    piece.contains(node) ? sourceOffset(piece, source, node, offset, side) : { node, offset };
  const start = place(range.startContainer, range.startOffset, 'start');
  const end = place(range.endContainer, range.endOffset, 'end');
  const backward =
    !range.collapsed && selection.anchorNode === range.endContainer && selection.anchorOffset === range.endOffset;
  const column = piece.closest('.split-viewer');
  const before = range.getBoundingClientRect();
  draw();
  const point = (at: number | Point): Point => (typeof at === 'number' ? drawnPoint(piece, source, at) : at);
  const [from, to] = [point(start), point(end)];
  if (backward) selection.setBaseAndExtent(to.node, to.offset, from.node, from.offset);
  else selection.setBaseAndExtent(from.node, from.offset, to.node, to.offset);
  // Where it stood in the view (if it was drawn at all): the piece is laid
  // out anew around it.
  if (column && before.height > 0 && selection.rangeCount > 0) {
    const moved = selection.getRangeAt(0).getBoundingClientRect().top - before.top;
    if (Math.abs(moved) >= 1) column.scrollTop += moved;
  }
}
