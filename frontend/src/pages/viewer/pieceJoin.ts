// A line of text shown as it stands, cut into pieces, reads as one block: the
// piece before a cut ends in a row that stops short of the right edge, and the
// piece after it would start on a row of its own, leaving a short row in the
// middle of a run. Each piece that goes on from the one before starts its
// first row beside that last row instead: indented by the row's width and
// pulled up by one line.
//
// Only pieces that are laid out are measured (reading a piece out of sight
// would make the browser lay it out, the cost the pieces are there to spare);
// the pieces are placed again when one is laid out or changes size.

const CONTINUED = '.markdown-piece.is-plain.is-continued';

// Whether the browser lays the element out: not skipped as out of sight.
function laidOut(element: Element): boolean {
  return element.checkVisibility({ contentVisibilityAuto: true });
}

function place(piece: HTMLElement): void {
  const before = piece.previousElementSibling;
  const text = before?.lastChild;
  if (!(before instanceof HTMLElement) || !before.matches('.is-plain') || text?.nodeType !== Node.TEXT_NODE) return;
  if (!laidOut(before) || !laidOut(piece)) return;
  const data = (text as Text).data;
  const clear = () => {
    piece.style.removeProperty('text-indent');
    piece.style.removeProperty('margin-top');
  };
  // A cut after a line break starts a row anyway.
  if (!data || data.endsWith('\n')) return clear();
  const range = document.createRange();
  range.setStart(text, data.length - 1);
  range.setEnd(text, data.length);
  const last = range.getBoundingClientRect();
  const box = before.getBoundingClientRect();
  const style = getComputedStyle(before);
  const left = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
  const right = box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
  // A row that reaches the edge, or nearly, leaves no room beside it.
  if (last.width === 0 || right - last.right < 2 * last.width) return clear();
  const line = parseFloat(getComputedStyle(piece).lineHeight) || last.height;
  piece.style.textIndent = `${last.right - left}px`;
  piece.style.marginTop = `${-line}px`;
}

/** Keeps the pieces inside `container` joined; answers the cleanup. */
export function joinPieces(container: HTMLElement): () => void {
  if (typeof ResizeObserver === 'undefined' || typeof container.checkVisibility !== 'function') return () => {};
  let frame = 0;
  // In the next frame, not in the observer's own callback: placing a piece
  // changes sizes the observer reports again.
  const schedule = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      // In order: a piece placed moves the last row of the piece it goes on to.
      for (const piece of container.querySelectorAll<HTMLElement>(CONTINUED)) place(piece);
    });
  };
  const sizes = new ResizeObserver(schedule);
  sizes.observe(container);
  for (const piece of container.querySelectorAll('.markdown-piece')) sizes.observe(piece);
  container.addEventListener('contentvisibilityautostatechange', schedule, true);
  return () => {
    if (frame) cancelAnimationFrame(frame);
    sizes.disconnect();
    container.removeEventListener('contentvisibilityautostatechange', schedule, true);
  };
}
