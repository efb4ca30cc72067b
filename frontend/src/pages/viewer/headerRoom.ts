// The viewer's sticky header covers the top of its column (a third of it in
// a short window, more when its lines wrap). The column keeps what the
// header covers as its scroll padding (see app.css), so that what the
// browser brings into view itself (the focus moved by Tab and Shift+Tab,
// the find bar, scrollIntoView) stands clear below the header, not under it.

/** The custom property on the column holding the room the header takes at its top. */
export const HEADER_ROOM = '--viewer-header-room';

/**
 * Keeps `column`'s HEADER_ROOM at what `header` covers of it: its height
 * and where it sticks, followed as the header grows or shrinks. Answers the
 * function that stops.
 */
export function keepHeaderRoom(header: HTMLElement, column: HTMLElement): () => void {
  const measure = () => {
    // (It sticks below the way back to the list where the viewer stands alone.)
    const stuckAt = Number.parseFloat(getComputedStyle(header).top) || 0;
    column.style.setProperty(HEADER_ROOM, `${Math.ceil(stuckAt + header.offsetHeight)}px`);
  };
  measure();
  if (typeof ResizeObserver === 'undefined') return () => column.style.removeProperty(HEADER_ROOM);
  const observer = new ResizeObserver(measure);
  observer.observe(header, { box: 'border-box' });
  return () => {
    observer.disconnect();
    column.style.removeProperty(HEADER_ROOM);
  };
}
