// While the user drags a column's scroll bar thumb, the column keeps the
// height it had when the thumb was taken.
//
// The browser turns the thumb's place into a scroll place by the column's
// height, and a move of the pointer that comes after the height changed is
// dropped (Chromium takes the change as a new start of the drag). Cards drawn
// as the view passes them take their real heights in place of their
// estimates, nearly every frame of a drag through a long conversation, so
// most moves were dropped and the view ended far behind the thumb. Instead,
// each frame of a drag, what the drawn cards added to the height (or took
// from it) is taken from (or given to) cards not drawn yet far from the view,
// whose heights are estimates anyway: the height stays the same, and the view
// follows the thumb. The cards keep what they were given until they are
// drawn, so letting the thumb go moves nothing.

// How far from the view a card must be to give or take height: beyond where
// waiting cards are drawn (nearViewport), so the next frames do not draw it.
const FAR_PX = 4000;
// Layout works in 1/64 px; a smaller difference is no difference.
const EPSILON = 1 / 128;

const SHIFT = '--card-shift';

let heldColumns = 0;
const releaseWaiters = new Set<() => void>();

/** Whether a scroll bar thumb of a held column is being dragged. */
function scrollBarHeld(): boolean {
  return heldColumns > 0;
}

/**
 * Runs `callback` once no thumb is held (at once when none is); answers the
 * function that cancels it.
 */
export function whenScrollBarFree(callback: () => void): () => void {
  if (!scrollBarHeld()) {
    callback();
    return () => {};
  }
  const waiter = () => callback();
  releaseWaiters.add(waiter);
  return () => {
    releaseWaiters.delete(waiter);
  };
}

// Whether a press on the column falls on its vertical scroll bar (outside
// its content box sideways, within it up and down).
function onScrollBar(column: HTMLElement, event: PointerEvent): boolean {
  if (column.scrollHeight <= column.clientHeight) return false;
  const box = column.getBoundingClientRect();
  const x = event.clientX - box.left - column.clientLeft;
  const y = event.clientY - box.top - column.clientTop;
  return (x < 0 || x >= column.clientWidth) && y >= 0 && y < column.clientHeight;
}

// The first of `cards` (in document order) for which `after` holds, by
// bisection: `after` holds for a card only if it holds for every later one.
function firstWhere(cards: ArrayLike<Element>, after: (box: DOMRect) => boolean): number {
  let low = 0;
  let high = cards.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (after(cards[middle]!.getBoundingClientRect())) high = middle;
    else low = middle + 1;
  }
  return low;
}

/**
 * Gives `amount` px of height (takes it, when negative) to cards not drawn
 * yet, far below the view first (the farthest first: nothing in view moves),
 * then far above it (the farthest first). A card gives at most what it has
 * above its own padding and border. Answers what no card could take.
 */
export function balanceHeight(column: Element, content: Element, amount: number): number {
  const view = column.getBoundingClientRect();
  const waiting = content.querySelectorAll<HTMLElement>('.message-card.is-pending');
  if (waiting.length === 0) return amount;
  // Where the far cards begin and end, read before anything changes: a
  // position read after a change would lay the column out again.
  const belowFrom = firstWhere(waiting, (box) => box.top >= view.bottom + FAR_PX);
  const aboveTo = firstWhere(waiting, (box) => box.bottom > view.top - FAR_PX);
  const far: HTMLElement[] = [];
  for (let i = waiting.length - 1; i >= belowFrom; i -= 1) far.push(waiting[i]!);
  for (let i = 0; i < Math.min(aboveTo, belowFrom); i += 1) far.push(waiting[i]!);
  if (far.length === 0) return amount;
  // An empty box is as tall as its estimate and what it was given, but never
  // less than its padding and border.
  const style = getComputedStyle(far[0]!);
  const frame =
    parseFloat(style.paddingTop) +
    parseFloat(style.paddingBottom) +
    parseFloat(style.borderTopWidth) +
    parseFloat(style.borderBottomWidth);
  let left = amount;
  for (const card of far) {
    if (Math.abs(left) < EPSILON) break;
    const estimate = parseFloat(card.style.getPropertyValue('--card-height')) || 0;
    const height = Math.max(estimate + (parseFloat(card.style.getPropertyValue(SHIFT)) || 0), frame);
    const given = left > 0 ? left : -Math.min(-left, height - frame);
    if (given === 0) continue;
    card.style.setProperty(SHIFT, `${height + given - estimate}px`);
    left -= given;
  }
  return left;
}

/**
 * Keeps `content`'s height the same while the thumb of `column`'s scroll bar
 * is held (see above). Answers the function that stops watching.
 */
export function holdHeightWhileDragged(column: HTMLElement, content: HTMLElement): () => void {
  let held: { height: number; frame: number } | null = null;

  const keep = () => {
    if (!held) return;
    // Before the frame is laid out and drawn: what was drawn since the last
    // frame is balanced in the same frame.
    const delta = content.getBoundingClientRect().height - held.height;
    if (Math.abs(delta) >= EPSILON) balanceHeight(column, content, -delta);
    held.frame = requestAnimationFrame(keep);
  };

  const release = () => {
    window.removeEventListener('pointerup', release, true);
    window.removeEventListener('pointercancel', release, true);
    window.removeEventListener('blur', release);
    if (!held) return;
    cancelAnimationFrame(held.frame);
    held = null;
    heldColumns -= 1;
    if (heldColumns === 0) {
      const waiters = [...releaseWaiters];
      releaseWaiters.clear();
      waiters.forEach((waiter) => waiter());
    }
  };

  const onPress = (event: PointerEvent) => {
    if (held || event.button !== 0 || event.target !== column || !onScrollBar(column, event)) return;
    held = { height: content.getBoundingClientRect().height, frame: requestAnimationFrame(keep) };
    heldColumns += 1;
    window.addEventListener('pointerup', release, true);
    window.addEventListener('pointercancel', release, true);
    window.addEventListener('blur', release);
  };

  column.addEventListener('pointerdown', onPress);
  return () => {
    column.removeEventListener('pointerdown', onPress);
    release();
  };
}
