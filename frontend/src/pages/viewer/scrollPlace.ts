// Where a message card is put in the viewer column: in the part below the
// sticky header, which covers whatever scrolls under it.

// The room kept between the header and a card brought to the top.
export const CARD_MARGIN = 12;

export interface CardPlace {
  /** The card's top and height, in the window's coordinates. */
  top: number;
  height: number;
  /** The visible part of the column below the header. */
  areaTop: number;
  areaBottom: number;
}

// How far to scroll to show a card: centred in the visible part when it fits
// there, else with its top just below the header (so the start of a long
// message is read first, not its middle).
export function showCardDelta({ top, height, areaTop, areaBottom }: CardPlace): number {
  const room = areaBottom - areaTop - 2 * CARD_MARGIN;
  if (height <= room) return top + height / 2 - (areaTop + areaBottom) / 2;
  return top - (areaTop + CARD_MARGIN);
}

// How far to scroll so a card's top is in sight: none when it already is,
// else its top just below the header.
export function revealTopDelta({ top, areaTop, areaBottom }: CardPlace): number {
  if (top >= areaTop && top < areaBottom - CARD_MARGIN) return 0;
  return top - (areaTop + CARD_MARGIN);
}

// The column a card scrolls in, and the visible part of it below the sticky
// header, as a CardPlace of the card.
export function cardPlace(card: Element): { column: Element; place: CardPlace } | null {
  const column = card.closest('.split-viewer');
  if (!column) return null;
  const box = column.getBoundingClientRect();
  const header = column.querySelector('.viewer-header')?.getBoundingClientRect();
  const at = card.getBoundingClientRect();
  const areaTop = header ? Math.max(box.top, Math.min(header.bottom, box.bottom)) : box.top;
  return { column, place: { top: at.top, height: at.height, areaTop, areaBottom: box.bottom } };
}

const smooth = () =>
  typeof window.matchMedia === 'function' && !window.matchMedia('(prefers-reduced-motion: reduce)').matches;

function scrollBy(column: Element, delta: number, glide: boolean): void {
  if (Math.abs(delta) < 1) return;
  column.scrollBy({ top: delta, behavior: glide && smooth() ? 'smooth' : 'auto' });
}

/** Brings a card into the visible part of its column (see showCardDelta). */
export function showCard(card: Element, glide: boolean): void {
  const found = cardPlace(card);
  if (found) scrollBy(found.column, showCardDelta(found.place), glide);
}

/** Scrolls a card's top back into sight when it is not (see revealTopDelta). */
export function revealCardTop(card: Element): void {
  const found = cardPlace(card);
  if (found) scrollBy(found.column, revealTopDelta(found.place), false);
}

/** Whether the card's top lies in the visible part of its column. */
export function cardTopInSight(card: Element): boolean {
  const found = cardPlace(card);
  return !found || revealTopDelta(found.place) === 0;
}
