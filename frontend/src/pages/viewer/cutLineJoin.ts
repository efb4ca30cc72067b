// A line of text shown as it stands, cut into pieces, reads as one block: the
// piece before a cut ends in a row that stops short of the right edge, and the
// piece after it would start on a row of its own, leaving a short row in the
// middle of a run. Each piece that goes on from the one before starts its
// first row beside that last row instead: indented by the row's width and
// pulled up by one line.
//
// Only pieces in view are placed (reading a piece out of sight would make
// the browser lay it out, the cost the pieces are there to spare; the piece
// before one in view is beside it, so laid out already); they are placed
// again when one comes into view or changes size.

const CONTINUED = '.markdown-piece.is-plain.is-continued';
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
  const data = (text as Text).data;
  const none = { piece, indent: 0, pull: 0 };
  // A cut after a line break starts a row anyway.
  if (!data || data.endsWith('\n')) return none;
  const range = document.createRange();
  range.setStart(text, data.length - 1);
  range.setEnd(text, data.length);
  const last = range.getBoundingClientRect();
  const box = before.getBoundingClientRect();
  const style = getComputedStyle(before);
  const left = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
  const right = box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
  // A row that reaches the edge, or nearly, leaves no room beside it.
  if (last.width === 0 || right - last.right < 2 * last.width) return none;
  // Nor does one too short for the word the next piece starts with (a run
  // is broken anywhere, a word would have gone to the next row whole).
  if (right - last.right < firstWordWidth(piece)) return none;
  return { piece, indent: last.right - left, pull: parseFloat(getComputedStyle(piece).lineHeight) || last.height };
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

// Answers whether the piece moved.
function apply({ piece, indent, pull }: Placement): boolean {
  const textIndent = indent === 0 ? '' : `${Math.round(indent * 2) / 2}px`;
  const marginTop = indent === 0 ? '' : `${-pull}px`;
  if (piece.style.textIndent === textIndent && piece.style.marginTop === marginTop) return false;
  piece.style.textIndent = textIndent;
  piece.style.marginTop = marginTop;
  return true;
}

/** Keeps the pieces inside `container` joined; answers the cleanup. */
export function joinPieces(container: HTMLElement): () => void {
  if (typeof ResizeObserver === 'undefined' || typeof IntersectionObserver === 'undefined') return () => {};
  const inView = new Set<Element>();
  let frame = 0;
  let passes = 0;
  // In the next frame, not in the observer's own callback: placing a piece
  // changes sizes the observer reports again.
  const pass = () => {
    frame = 0;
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
    if (frame) cancelAnimationFrame(frame);
    sizes.disconnect();
    sight.disconnect();
  };
}
