// Draws waiting elements (message cards not drawn yet, pieces of a long text
// not parsed yet) once they come within a few screens of the visible part of
// the column they scroll in: those in view first, then the ones below it,
// then the ones above, a few between two frames (drawQueue). A conversation
// of thousands of messages has thousands of cards waiting, kept in document
// order: each frame that scrolled finds the first one near the view by
// bisection and walks on only while they stay near, so a frame costs a few
// position reads whatever the number of cards. (An intersection observer over
// every card cost the browser some 30 ms a frame of a long scroll.)
//
// What is drawn is chosen when its turn comes, from where the view is then:
// a fast scroll or a jump passes thousands of cards, and drawing every one
// it passed, in the order it passed them, left the place it stopped at blank
// for seconds.
import { drawFrom, requestAheadDraw, requestDraw, wakeDraw, type DrawSource } from './drawQueue';
import { scrollBarHeld, whenScrollBarFree } from './thumbHold';

type Callback = () => void;

// How far above and below the visible part an element starts to draw.
const MARGIN_PX = 1500;

interface Waiting {
  element: Element;
  callback: Callback;
  /** Drawn, or no longer waiting. */
  done: boolean;
  /** Above the view at the last look. */
  above?: boolean;
}

const byDocumentOrder = (a: Waiting, b: Waiting) =>
  a.element === b.element ? 0 : a.element.compareDocumentPosition(b.element) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;

class ColumnWatch implements DrawSource {
  private waiting: Waiting[] = [];
  // Elements that came since the last look, put in place together:
  // thousands of cards mount at once.
  private added: Waiting[] = [];
  // The waiting elements near the view at the last look, in the order they
  // are to be drawn.
  private due: Waiting[] = [];
  private drewSinceLook = false;
  private scheduled = false;
  private readonly stopDrawing: () => void;

  constructor(private readonly root: Element | null) {
    const target = root ?? window;
    target.addEventListener('scroll', this.schedule, { passive: true });
    window.addEventListener('resize', this.schedule, { passive: true });
    this.stopDrawing = drawFrom(this);
  }

  add(entry: Waiting): void {
    this.added.push(entry);
    this.schedule();
  }

  // An element no longer waiting (drawn, or gone from the page: its card
  // unmounted) leaves the list at the next look, all of them in one pass.
  remove(entry: Waiting): void {
    entry.done = true;
    this.schedule();
  }

  /** The next element's drawing, in the order of the last look. */
  next(): Callback | null {
    for (let entry = this.due.shift(); entry; entry = this.due.shift()) {
      if (entry.done || !entry.element.isConnected) continue;
      entry.done = true;
      this.drewSinceLook = true;
      const { root } = this;
      if (!entry.above || !(root instanceof HTMLElement)) return entry.callback;
      // What is in view stays where it is as a card above it is drawn.
      return () =>
        drawKeepingView(root, entry.element, () => {
          entry.callback();
          return true;
        });
    }
    // What was drawn moved what comes after it: look again.
    if (this.drewSinceLook) {
      this.drewSinceLook = false;
      this.schedule();
    }
    return null;
  }

  // Takes out the elements no longer waiting. (A card's element is gone
  // from the page before its cleanup tells the watch, and one out of the
  // page has no place in the order.)
  private purge(): void {
    const gone = (entry: Waiting) => entry.done || !entry.element.isConnected;
    if (this.waiting.some(gone)) this.waiting = this.waiting.filter((entry) => !gone(entry));
  }

  // Merges the elements added since the last look into the waiting ones.
  private settle(): void {
    if (this.added.length === 0) return;
    const fresh = this.added.filter((entry) => !entry.done && entry.element.isConnected).sort(byDocumentOrder);
    this.added = [];
    if (fresh.length === 0) return;
    const last = this.waiting.at(-1);
    if (!last || byDocumentOrder(last, fresh[0]!) < 0) {
      for (const entry of fresh) this.waiting.push(entry);
      return;
    }
    const merged: Waiting[] = [];
    let i = 0;
    let j = 0;
    while (i < this.waiting.length && j < fresh.length) {
      if (byDocumentOrder(this.waiting[i]!, fresh[j]!) < 0) merged.push(this.waiting[i++]!);
      else merged.push(fresh[j++]!);
    }
    this.waiting = merged.concat(this.waiting.slice(i), fresh.slice(j));
  }

  // The first waiting element, from `from` on, whose bottom is below `edge`.
  private firstBelow(edge: number, from = 0): number {
    let low = from;
    let high = this.waiting.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (this.waiting[middle]!.element.getBoundingClientRect().bottom <= edge) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  private readonly schedule = (): void => {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(this.look);
  };

  // Which waiting elements are near the view, in the order to draw them: the
  // ones in view from the top, then those below it, nearest first, then
  // those above it, nearest first.
  private readonly look = (): void => {
    this.scheduled = false;
    if (this.root && !this.root.isConnected) {
      this.close();
      return;
    }
    this.purge();
    this.settle();
    if (this.waiting.length === 0) {
      this.close();
      return;
    }
    const box = this.root ? this.root.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
    const low = this.firstBelow(box.top - MARGIN_PX);
    const inView = this.firstBelow(box.top, low);
    let end = inView;
    while (end < this.waiting.length && this.waiting[end]!.element.getBoundingClientRect().top < box.bottom + MARGIN_PX) {
      end += 1;
    }
    let belowView = inView;
    while (belowView < end && this.waiting[belowView]!.element.getBoundingClientRect().top < box.bottom) belowView += 1;
    const above = this.waiting.slice(low, inView).reverse();
    for (const entry of this.waiting.slice(inView, end)) entry.above = false;
    for (const entry of above) entry.above = true;
    this.due = [...this.waiting.slice(inView, belowView), ...this.waiting.slice(belowView, end), ...above];
    this.drewSinceLook = false;
    if (this.due.length > 0) wakeDraw();
  };

  private close(): void {
    (this.root ?? window).removeEventListener('scroll', this.schedule);
    window.removeEventListener('resize', this.schedule);
    this.stopDrawing();
    this.due = [];
    if (this.root) {
      if (watches.get(this.root) === this) watches.delete(this.root);
    } else if (windowWatch === this) windowWatch = null;
  }
}

const watches = new Map<Element, ColumnWatch>();
let windowWatch: ColumnWatch | null = null;
// What waits, by its element, to be drawn out of turn.
const waitingByElement = new WeakMap<Element, { entry: Waiting; watch: ColumnWatch }>();

function watchOf(root: Element | null): ColumnWatch {
  if (!root) return (windowWatch ??= new ColumnWatch(null));
  let watch = watches.get(root);
  if (!watch) {
    watch = new ColumnWatch(root);
    watches.set(root, watch);
  }
  return watch;
}

// `callback` draws the element; it is called in its turn, inside a slice of
// drawing work, and does its drawing there and then. `root`: the element the
// element scrolls in, if not the window. Answers the function that stops
// waiting.
export function nearViewport(element: Element, callback: Callback, root: Element | null = null): () => void {
  if (typeof requestAnimationFrame === 'undefined' || typeof IntersectionObserver === 'undefined') {
    // A test document, which lays nothing out: draw in the next slice.
    return requestDraw(callback);
  }
  const watch = watchOf(root);
  const entry: Waiting = { element, callback, done: false };
  watch.add(entry);
  waitingByElement.set(element, { entry, watch });
  return () => {
    if (waitingByElement.get(element)?.entry === entry) waitingByElement.delete(element);
    if (!entry.done) watch.remove(entry);
  };
}

/**
 * Draws `element` now if it waits to be drawn near the view; answers
 * whether it did.
 */
export function drawNow(element: Element): boolean {
  const waiting = waitingByElement.get(element);
  if (!waiting || waiting.entry.done) return false;
  waitingByElement.delete(element);
  waiting.watch.remove(waiting.entry);
  waiting.entry.callback();
  return true;
}

// The element of `elements` (in document order) nearest to the visible part
// of `column`: the first that reaches below its top, or the one before it.
function nearestToView(elements: ArrayLike<Element>, column: Element): Element {
  const box = column.getBoundingClientRect();
  let low = 0;
  let high = elements.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (elements[middle]!.getBoundingClientRect().bottom <= box.top) low = middle + 1;
    else high = middle;
  }
  const below = elements[low];
  const above = elements[low - 1];
  if (!below) return above!;
  if (!above) return below;
  const under = Math.max(0, below.getBoundingClientRect().top - box.bottom);
  const over = Math.max(0, box.top - above.getBoundingClientRect().bottom);
  return under <= over ? below : above;
}

/**
 * Runs `draw`, which draws `element`, keeping what is in view of `column`
 * where it was: an element above the view that grows or shrinks as it is
 * drawn moves all below it, and the view is scrolled by as much (unless the
 * browser's own anchoring did; and not while a drag of the scroll bar keeps
 * the view where its thumb is, see steadyDrag). Answers what `draw` did.
 */
export function drawKeepingView(column: HTMLElement, element: Element, draw: () => boolean): boolean {
  const before = element.getBoundingClientRect();
  if (before.bottom > column.getBoundingClientRect().top || column.style.overflowAnchor === 'none') return draw();
  const top = column.scrollTop;
  const drew = draw();
  if (!element.isConnected) return drew;
  const grown = element.getBoundingClientRect().height - before.height;
  if (Math.abs(column.scrollTop - top - grown) >= 1) column.scrollTop = top + grown;
  return drew;
}

/**
 * Draws every element matching `waiting` inside `container`, one after the
 * other after all other drawing work (see drawQueue), the one nearest the
 * view first, until none waits: what is near the view is drawn as it comes
 * near (see nearViewport), the rest ahead of the reader, so a long text
 * ends up drawn whole. While a scroll bar thumb is held, it waits for the
 * thumb to be let go (the drag keeps the column's height, see steadyDrag).
 * `drawn` runs after each element drawn. Answers the function that stops.
 */
export function drawInTurn(
  container: HTMLElement,
  waiting: string,
  drawn: (element: Element) => void = () => {},
): () => void {
  const column = container.closest('.split-viewer');
  if (!(column instanceof HTMLElement) || typeof requestAnimationFrame === 'undefined') return () => {};
  let cancel = () => {};
  let stopped = false;
  const step = () => {
    if (stopped || !container.isConnected) return;
    if (scrollBarHeld()) {
      cancel = whenScrollBarFree(() => {
        if (!stopped) cancel = requestAheadDraw(step);
      });
      return;
    }
    const left = container.querySelectorAll(`${waiting}:not([${STUCK}])`);
    if (left.length === 0) return;
    const next = nearestToView(left, column);
    if (drawKeepingView(column, next, () => drawNow(next))) drawn(next);
    else next.setAttribute(STUCK, '');
    cancel = requestAheadDraw(step);
  };
  cancel = requestAheadDraw(step);
  return () => {
    stopped = true;
    cancel();
  };
}

// On an element `drawInTurn` found waiting with no drawing to run (one of a
// test document, which draws in its own slices): not looked at again.
const STUCK = 'data-draw-stuck';
