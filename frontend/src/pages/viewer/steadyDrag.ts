// While the user drags a column's scroll bar thumb, the view stays where
// the thumb is.
//
// The browser turns the thumb's place into a scroll place by the column's
// height, and after the height changed, it takes the next move of the
// pointer as a new start of the drag, from where the view then stands: that
// move is dropped, and a view the change moved stays off the thumb for the
// rest of the drag. A long message drawn whole is laid out as it stands, so
// a drag over it changes nothing; but cards drawn as the view passes them
// take their real heights in place of their estimates (and so do the pieces
// of a long message still being drawn), nearly every frame of a drag
// through a long conversation, so most moves were dropped and the view
// ended far behind the thumb. Instead, each frame of a drag, what was drawn
// added to the height (or took from it) is taken from (or given to) cards
// and pieces not drawn yet far from the view, whose heights are estimates
// anyway: the height stays the same, and the view follows the thumb. They
// keep what they were given until they are drawn, so letting the thumb go
// moves nothing.
//
// A window resized in the middle of a drag changes every width at once, and
// with them the height of all that is drawn, more than what is not drawn
// yet could make up for (nothing, once a message is drawn whole); and a
// window made shorter or taller changes the track the thumb runs on. The
// pointer stays where it is on the screen: the view is then put, in the
// same frame, where the thumb under the pointer stands on the track of the
// window now (for a change of width alone, where it stood along the
// column). The browser goes on with the drag from the view's place only
// after the next move of the pointer that finds the column's height
// changed (that one move it drops): when the resize left the height as it
// was, the page changes it by a pixel. Until then each move puts the view
// back where the browser's own reckoning has it, and a frame drawn at the
// new size before the page could put the view in place (it happens) leaves
// the browser going on from the wrong place for the rest of the drag. So
// the page follows the pointer itself (the browser sends it raw updates of
// the pointer while it drags the thumb): whenever the view stands off the
// place the thumb under the pointer gives, it is put back there with a
// change of height, until the browser goes on from there; and once the
// thumb is let go, where it was let go.
//
// All of it before the frame is laid out. Cards are drawn, and the Markdown
// of pieces parsed, between frames; but the browser lays a piece not drawn
// yet out by itself as it comes near the view, in the middle of drawing a
// frame, too late to make up for it in that frame. So while the thumb is
// held, the page chooses the pieces waiting to be drawn that are laid out:
// those near the view, chosen at the start of each frame, the others set
// aside at the height they had.
import { thumbLetGo, thumbTaken } from './thumbHold';

// The pieces within this distance of the view are laid out while the thumb
// is held: more than the browser would lay out (about one and a half window
// heights), so letting the thumb go lays out none more.
const nearPx = () => Math.max(3000, 2 * window.innerHeight);
// How far from the view a card or a piece must be to give or take height:
// beyond where waiting cards are drawn (nearViewport) and pieces laid out,
// so the next frames do not draw it.
const farPx = () => nearPx() + 1000;
// Layout works in 1/64 px; a smaller difference is no difference.
const EPSILON = 1 / 128;

// On the column while its thumb is held, and on the pieces laid out then
// (see app.css): attributes the page's own drawing leaves alone.
const HELD = 'data-thumb-held';
const NEAR = 'data-near-thumb';

const SHIFT = '--card-shift';

// What is not drawn yet: cards, and pieces of the long texts of drawn cards.
const WAITING_PIECE = '.markdown-piece.is-waiting';
const WAITING = `.message-card.is-pending, ${WAITING_PIECE}`;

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

// What a card or a piece not drawn yet stands at: its estimate and what a
// drag gave it (custom properties), above a floor (a card's padding and
// border, half a piece's estimate).
const CARD = { estimate: '--card-height', shift: SHIFT };
const PIECE = { estimate: '--piece-height', shift: '--piece-shift' };
// A piece gives at most half its estimate: pieces taken down to nothing
// would stand many together in one screen, all laid out in the one frame
// the drag reaches them.
const PIECE_FLOOR = 0.5;

/**
 * Gives `amount` px of height (takes it, when negative) to cards not drawn
 * yet and to pieces of drawn cards not laid out yet, far below the view
 * first (the farthest first: nothing in view moves), then far above it (the
 * farthest first). One gives at most what it has above its floor. Answers
 * what none could take.
 */
export function balanceHeight(column: Element, content: Element, amount: number): number {
  const view = column.getBoundingClientRect();
  const waiting = content.querySelectorAll<HTMLElement>(WAITING);
  if (waiting.length === 0) return amount;
  // Where the far ones begin and end, read before anything changes: a
  // position read after a change would lay the column out again.
  const far = farPx();
  const belowFrom = firstWhere(waiting, (box) => box.top >= view.bottom + far);
  const aboveTo = firstWhere(waiting, (box) => box.bottom > view.top - far);
  const givers: HTMLElement[] = [];
  for (let i = waiting.length - 1; i >= belowFrom; i -= 1) givers.push(waiting[i]!);
  for (let i = 0; i < Math.min(aboveTo, belowFrom); i += 1) givers.push(waiting[i]!);
  if (givers.length === 0) return amount;
  // An empty card is as tall as its estimate and what it was given, but
  // never less than its padding and border.
  const firstCard = givers.find((element) => element.matches('.message-card'));
  const style = firstCard ? getComputedStyle(firstCard) : null;
  const cardFrame = style
    ? parseFloat(style.paddingTop) +
      parseFloat(style.paddingBottom) +
      parseFloat(style.borderTopWidth) +
      parseFloat(style.borderBottomWidth)
    : 0;
  let left = amount;
  for (const element of givers) {
    if (Math.abs(left) < EPSILON) break;
    const card = element.matches('.message-card');
    const { estimate: estimateName, shift: shiftName } = card ? CARD : PIECE;
    const estimate = parseFloat(element.style.getPropertyValue(estimateName)) || 0;
    const frame = card ? cardFrame : estimate * PIECE_FLOOR;
    const height = Math.max(estimate + (parseFloat(element.style.getPropertyValue(shiftName)) || 0), frame);
    const given = left > 0 ? left : -Math.min(-left, height - frame);
    if (given === 0) continue;
    element.style.setProperty(shiftName, `${height + given - estimate}px`);
    left -= given;
  }
  return left;
}

// Where the thumb of `column`'s scroll bar travels, in the window's
// coordinates: the top of its track (below the arrow button, as long as the
// bar is thick) and how far its top goes from there, the track less the
// thumb's length (in proportion to the view, never shorter than the bar is
// thick).
export interface Track {
  top: number;
  travel: number;
}

export function trackOf(column: HTMLElement): Track {
  const bar = Math.max(0, column.offsetWidth - column.clientWidth - 2 * column.clientLeft);
  const length = Math.max(0, column.clientHeight - 2 * bar);
  const thumb = Math.max(bar, Math.round((length * column.clientHeight) / Math.max(1, column.scrollHeight)));
  return { top: column.getBoundingClientRect().top + column.clientTop + bar, travel: Math.max(0, length - thumb) };
}

/**
 * How far along a track `now` (0 at its top, 1 at its end) a thumb stands
 * whose top is where it stood at `share` of the track `before`: the pointer
 * holding it stays where it is on the screen when the window is resized.
 */
export function shareOnTrack(share: number, before: Track, now: Track): number {
  if (now.travel <= 0) return 0;
  const top = before.top + share * before.travel;
  return Math.min(1, Math.max(0, (top - now.top) / now.travel));
}

/**
 * How far along `track` (0 at its top, 1 at its end) a thumb stands that the
 * pointer at `y` holds `grab` px below its top.
 */
function thumbAt(y: number, grab: number, track: Track): number {
  return track.travel <= 0 ? 0 : Math.min(1, Math.max(0, (y - grab - track.top) / track.travel));
}

// Whether a key pressed at `target` is for it or for a block between it and
// the column that scrolls up and down on its own (a field, a long JSON
// block), not for the column.
function scrollsOnItsOwn(target: EventTarget | null, column: HTMLElement): boolean {
  for (let element = target instanceof Element ? target : null; element && element !== column; element = element.parentElement) {
    if (element.matches('input, textarea, select, [contenteditable]')) return true;
    if (element.scrollHeight > element.clientHeight && /auto|scroll/.test(getComputedStyle(element).overflowY)) return true;
  }
  return false;
}

// How far (in px of the track) the view may stand from where the thumb
// under the pointer puts it before it is put back: beyond what the page's
// reckoning of the thumb's length can be off by.
const STRAY = 4;

// Frames after the thumb is let go in which the view is put back where the
// thumb was let go (see release).
const LET_GO_FRAMES = 2;

// Frames in a row in which nothing drawn changed the column's height, after
// which the place a drag left is no longer kept (see keepShare).
const QUIET_FRAMES = 30;

/**
 * Keeps `content`'s height the same while the thumb of `column`'s scroll bar
 * is held (see above), and the thumb where the pointer holds it through a
 * resize. Once let go, while what is not drawn yet is drawn, the view stays
 * where the thumb was left along the column. Answers the function that
 * stops watching.
 */
export function holdHeightWhileDragged(column: HTMLElement, content: HTMLElement): () => void {
  // The height held, how far the column scrolled with it and where the view
  // stood along it, the thumb's track, and the frame; how far below the
  // thumb's top the pointer took it (when the press fell on the thumb) and
  // where the pointer is now (once it moved: a browser that sends the page
  // nothing of the pointer while it drags the thumb is left to itself).
  let held: { height: number; max: number; share: number; track: Track; frame: number; grab: number | null; y: number | null } | null = null;
  // A change of the column's height the browser has not seen yet: the
  // content is given a pixel more, or back (see keep).
  let nudged = false;
  const scrollMax = () => column.scrollHeight - column.clientHeight;
  const near = new Set<Element>();
  let stopShare = () => {};

  // Lays out the pieces near the view and sets the others aside.
  const layOutNear = () => {
    const view = column.getBoundingClientRect();
    const pieces = content.querySelectorAll(WAITING_PIECE);
    const reach = nearPx();
    const from = firstWhere(pieces, (box) => box.bottom > view.top - reach);
    const to = firstWhere(pieces, (box) => box.top >= view.bottom + reach);
    const now = new Set<Element>();
    for (let i = from; i < to; i += 1) now.add(pieces[i]!);
    for (const piece of near) if (!now.has(piece)) piece.removeAttribute(NEAR);
    for (const piece of now) {
      if (near.has(piece)) continue;
      piece.setAttribute(NEAR, '');
    }
    near.clear();
    for (const piece of now) near.add(piece);
  };

  // What was drawn or laid out since the frame before, balanced, and the
  // view put where the pointer holds the thumb if the window was resized.
  const settle = () => {
    if (!held) return;
    const delta = content.getBoundingClientRect().height - held.height;
    const left = Math.abs(delta) >= EPSILON ? balanceHeight(column, content, -delta) : 0;
    const track = trackOf(column);
    const resized = Math.abs(track.top - held.track.top) >= 0.5 || Math.abs(track.travel - held.track.travel) >= 0.5;
    // Where the thumb under the pointer puts the view, as far as the page
    // knows the pointer: the browser may have gone on with the drag from a
    // view a resize left where it was (its frame drawn before the page could
    // put it back), and takes the view put back for a new start only once it
    // sees the height change.
    const max = scrollMax();
    const pointed = held.grab === null || held.y === null ? null : thumbAt(held.y, held.grab, track) * max;
    const strayed = pointed !== null && Math.abs(column.scrollTop - pointed) > (STRAY * max) / Math.max(1, track.travel);
    if (Math.abs(left) >= EPSILON || resized || strayed) {
      // Where the view stood along the column before the change (the
      // browser may have cut a place past a shorter column's end), put
      // where the pointer holds the thumb on the track of the window now.
      const cut = max < held.max - 1 && column.scrollTop >= max - 1;
      const share = cut || held.max <= 0 ? held.share : Math.min(1, column.scrollTop / held.max);
      column.scrollTop = pointed ?? shareOnTrack(share, held.track, track) * max;
      // The browser goes on with the drag from where the view is put only
      // once it sees the column's height change: a resize that left it
      // the same gets a pixel more (or back).
      if (Math.abs(left) < EPSILON) {
        nudged = !nudged;
        content.style.paddingBottom = nudged ? '1px' : '';
      }
      held.height = content.getBoundingClientRect().height;
    }
    held.max = scrollMax();
    held.share = held.max > 0 ? column.scrollTop / held.max : 0;
    held.track = trackOf(column);
  };

  const keep = () => {
    if (!held) return;
    // Before the frame is laid out and drawn: what was drawn since the last
    // frame, and what is laid out for this one, is balanced in this frame.
    column.setAttribute(HELD, '');
    layOutNear();
    settle();
    held.frame = requestAnimationFrame(keep);
  };

  // The pointer while the thumb is held: the browser drags the thumb itself
  // and sends the page no moves, but raw updates of the pointer (where it
  // has them).
  const onPointer = (event: PointerEvent) => {
    if (held) held.y = event.clientY;
  };

  // While the rest of a long text is drawn after the thumb was let go, the
  // view stays where it was left along the column (a drag's place is where
  // the thumb is, not the content in view), until the user scrolls in
  // another way (a wheel, a key, a press, a touch) or all is drawn and the
  // height stays. (Not at a scroll: the browser's own, as it cuts a place
  // past the end of a column that shrank, cannot be told from another.)
  const keepShare = (share: number, frames = Infinity) => {
    stopShare();
    let height = column.scrollHeight;
    let quiet = 0;
    let frame = 0;
    let kept = 0;
    const stop = () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('wheel', stop, true);
      window.removeEventListener('keydown', stop, true);
      window.removeEventListener('pointerdown', stop, true);
      window.removeEventListener('touchstart', stop, true);
      column.style.overflowAnchor = '';
      stopShare = () => {};
    };
    const step = () => {
      const target = share * scrollMax();
      if (Math.abs(column.scrollTop - target) >= 1) column.scrollTop = target;
      if (column.scrollHeight !== height) {
        height = column.scrollHeight;
        quiet = 0;
      } else quiet += 1;
      kept += 1;
      if ((quiet >= QUIET_FRAMES || kept >= frames) && !content.querySelector(WAITING)) stop();
      else frame = requestAnimationFrame(step);
    };
    column.style.overflowAnchor = 'none';
    window.addEventListener('wheel', stop, true);
    window.addEventListener('keydown', stop, true);
    window.addEventListener('pointerdown', stop, true);
    window.addEventListener('touchstart', stop, true);
    frame = requestAnimationFrame(step);
    stopShare = stop;
  };

  const release = () => {
    window.removeEventListener('pointerup', release, true);
    window.removeEventListener('pointercancel', release, true);
    window.removeEventListener('blur', release);
    window.removeEventListener('pointerrawupdate', onPointer as EventListener, true);
    window.removeEventListener('pointermove', onPointer, true);
    if (!held) return;
    cancelAnimationFrame(held.frame);
    // Where the thumb was let go, as far as the page knows the pointer: the
    // browser's last step of the drag may leave the view off it.
    const { grab, y } = held;
    const track = trackOf(column);
    const letGo = grab === null || y === null ? null : thumbAt(y, grab, track);
    held = null;
    column.removeAttribute(HELD);
    column.style.overflowAnchor = '';
    if (nudged) {
      nudged = false;
      content.style.paddingBottom = '';
    }
    for (const piece of near) piece.removeAttribute(NEAR);
    near.clear();
    const max = scrollMax();
    // The browser sets the view where its own reckoning of the drag has
    // it, once, in the next frame: there the view goes back to where the
    // thumb was let go.
    if (max > 0 && content.querySelector(WAITING)) keepShare(letGo ?? column.scrollTop / max);
    else if (max > 0 && letGo !== null) keepShare(letGo, LET_GO_FRAMES);
    thumbLetGo();
  };

  // End pressed while a long text is still drawn: the view goes to the end
  // at once and stays there as what is above it is drawn (the browser's
  // own scroll glides to where the end was as the key was pressed, and the
  // text drawn meanwhile leaves it short of the end).
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'End' || event.shiftKey || event.altKey || event.metaKey || event.defaultPrevented || held) return;
    if (!content.querySelector(WAITING) || scrollsOnItsOwn(event.target, column)) return;
    event.preventDefault();
    // (After the key: a key pressed stops a place kept before.)
    queueMicrotask(() => {
      column.scrollTop = scrollMax();
      keepShare(1);
    });
  };

  const onPress = (event: PointerEvent) => {
    if (held || event.button !== 0 || event.target !== column || !onScrollBar(column, event)) return;
    stopShare();
    // Nothing changes before the first frame: the browser took the height
    // as the thumb was pressed.
    const max = scrollMax();
    const share = max > 0 ? column.scrollTop / max : 0;
    const track = trackOf(column);
    const thumbTop = track.top + share * track.travel;
    const thumb = column.clientHeight - 2 * Math.max(0, column.offsetWidth - column.clientWidth - 2 * column.clientLeft) - track.travel;
    const onThumb = event.clientY >= thumbTop - STRAY && event.clientY <= thumbTop + thumb + STRAY;
    held = {
      height: content.getBoundingClientRect().height,
      max,
      share,
      track,
      frame: requestAnimationFrame(keep),
      grab: onThumb ? event.clientY - thumbTop : null,
      y: null,
    };
    window.addEventListener('pointerrawupdate', onPointer as EventListener, true);
    window.addEventListener('pointermove', onPointer, true);
    thumbTaken();
    // What is given or taken far above the view would make the browser
    // scroll the column by as much, to keep what is in view in place: a
    // scroll the drag does not make, after which it stops following the
    // pointer.
    column.style.overflowAnchor = 'none';
    window.addEventListener('pointerup', release, true);
    window.addEventListener('pointercancel', release, true);
    window.addEventListener('blur', release);
  };

  column.addEventListener('pointerdown', onPress);
  column.addEventListener('keydown', onKey);
  return () => {
    column.removeEventListener('pointerdown', onPress);
    column.removeEventListener('keydown', onKey);
    release();
    stopShare();
  };
}
