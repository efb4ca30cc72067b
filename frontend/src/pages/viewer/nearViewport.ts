// Calls back once a waiting element comes within a few screens of the
// visible part of the column it scrolls in. A conversation of thousands of
// messages has thousands of cards waiting, kept in document order: each frame
// that scrolled finds the first one near the view by bisection and walks on
// only while they stay near, so a frame costs a few position reads whatever
// the number of cards. (An intersection observer over every card cost the
// browser some 30 ms a frame of a long scroll.)
type Callback = () => void;

// How far above and below the visible part a card starts to draw.
const MARGIN_PX = 1500;

interface Waiting {
  element: Element;
  callback: Callback;
}

const byDocumentOrder = (a: Waiting, b: Waiting) =>
  a.element === b.element ? 0 : a.element.compareDocumentPosition(b.element) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;

class ColumnWatch {
  private waiting: Waiting[] = [];
  // Cards that came since the last frame, put in place together: thousands
  // of cards mount at once.
  private added: Waiting[] = [];
  private scheduled = false;

  constructor(private readonly root: Element | null) {
    const target = root ?? window;
    target.addEventListener('scroll', this.schedule, { passive: true });
    window.addEventListener('resize', this.schedule, { passive: true });
  }

  add(entry: Waiting): void {
    this.added.push(entry);
    this.schedule();
  }

  remove(element: Element): void {
    const fresh = this.added.findIndex((entry) => entry.element === element);
    if (fresh >= 0) this.added.splice(fresh, 1);
    else {
      const at = this.indexOf(element);
      if (this.waiting[at]?.element === element) this.waiting.splice(at, 1);
    }
    if (this.waiting.length === 0 && this.added.length === 0) this.close();
  }

  // Merges the cards added since the last frame into the waiting ones.
  private settle(): void {
    if (this.added.length === 0) return;
    const fresh = this.added.sort(byDocumentOrder);
    this.added = [];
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

  // Where the element stands among the waiting ones, by document order.
  private indexOf(element: Element): number {
    let low = 0;
    let high = this.waiting.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      const other = this.waiting[middle]!.element;
      if (other === element) return middle;
      // Is `other` before `element`?
      if (other.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  private readonly schedule = (): void => {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(this.check);
  };

  private readonly check = (): void => {
    this.scheduled = false;
    if (this.root && !this.root.isConnected) {
      this.close();
      return;
    }
    this.settle();
    const box = this.root ? this.root.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
    const top = box.top - MARGIN_PX;
    const bottom = box.bottom + MARGIN_PX;
    // The first card whose bottom reaches the near band, then every one
    // after it whose top is still in it.
    let low = 0;
    let high = this.waiting.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (this.waiting[middle]!.element.getBoundingClientRect().bottom < top) low = middle + 1;
      else high = middle;
    }
    let end = low;
    while (end < this.waiting.length && this.waiting[end]!.element.getBoundingClientRect().top <= bottom) end += 1;
    const due = this.waiting.splice(low, end - low);
    for (const entry of due) entry.callback();
    if (this.waiting.length === 0) this.close();
  };

  private close(): void {
    (this.root ?? window).removeEventListener('scroll', this.schedule);
    window.removeEventListener('resize', this.schedule);
    if (this.root) {
      if (watches.get(this.root) === this) watches.delete(this.root);
    } else if (windowWatch === this) windowWatch = null;
  }
}

const watches = new Map<Element, ColumnWatch>();
let windowWatch: ColumnWatch | null = null;

function watchOf(root: Element | null): ColumnWatch {
  if (!root) return (windowWatch ??= new ColumnWatch(null));
  let watch = watches.get(root);
  if (!watch) {
    watch = new ColumnWatch(root);
    watches.set(root, watch);
  }
  return watch;
}

// `root`: the element the card scrolls in, if not the window. Answers the
// function that stops waiting.
export function nearViewport(element: Element, callback: Callback, root: Element | null = null): () => void {
  if (typeof requestAnimationFrame === 'undefined' || typeof IntersectionObserver === 'undefined') {
    // A test document, which lays nothing out: draw at once.
    callback();
    return () => {};
  }
  let watch: ColumnWatch | null = watchOf(root);
  watch.add({
    element,
    callback: () => {
      watch = null;
      callback();
    },
  });
  return () => {
    watch?.remove(element);
    watch = null;
  };
}
