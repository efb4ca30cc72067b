// The order cards are drawn in, in a document whose layout the test sets:
// each card is a box of 100 px, the column shows 300 px of them, and every
// drawing takes longer than a slice's budget, so one is drawn a slice.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { requestDraw } from './drawQueue';
import { drawInTurn, nearViewport } from './nearViewport';
import { thumbLetGo, thumbTaken } from './thumbHold';

const CARD = 100;
const COLUMN = 300;
const MARGIN = 1500;

let column: HTMLElement;
let scrollTop = 0;

function box(top: number, height: number): DOMRect {
  return { top, bottom: top + height, left: 0, right: 100, width: 100, height, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
}

// Cards 0..count-1, each laid out at its index times CARD, less the scroll.
function cards(count: number): HTMLElement[] {
  return Array.from({ length: count }, (_, i) => {
    const card = document.createElement('article');
    card.getBoundingClientRect = () => box(i * CARD - scrollTop, CARD);
    column.append(card);
    return card;
  });
}

function scrollTo(top: number): void {
  scrollTop = top;
  column.dispatchEvent(new Event('scroll'));
}

// A drawing that takes longer than a slice's budget.
function slowDraw(): void {
  const end = performance.now() + 10;
  while (performance.now() < end) {
    // busy
  }
}

const frames = (count: number) => vi.advanceTimersByTimeAsync(count * 17);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
  vi.stubGlobal('IntersectionObserver', class {});
  scrollTop = 0;
  column = document.createElement('section');
  column.getBoundingClientRect = () => box(0, COLUMN);
  document.body.append(column);
});

afterEach(async () => {
  // The column goes, its watch with it, and the queue runs dry before the
  // clock is given back.
  column.remove();
  scrollTo(0);
  await frames(10);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('cards are drawn from where the view is when their turn comes', () => {
  it('draws the cards in view first, then those below, nearest first, then those above', async () => {
    const all = cards(60);
    scrollTo(20 * CARD);
    const drawn: number[] = [];
    all.forEach((card, i) => nearViewport(card, () => drawn.push(i), column));
    await frames(80);
    const near = (i: number) => i * CARD + CARD > 20 * CARD - MARGIN && i * CARD < 20 * CARD + COLUMN + MARGIN;
    const inView = [20, 21, 22];
    const below = all.map((_, i) => i).filter((i) => i > 22 && near(i));
    const above = all.map((_, i) => i).filter((i) => i < 20 && near(i)).reverse();
    expect(drawn).toEqual([...inView, ...below, ...above]);
  });

  it('after a jump, draws where the view stopped, not the cards it passed', async () => {
    const all = cards(2000);
    const drawn: number[] = [];
    all.forEach((card, i) =>
      nearViewport(
        card,
        () => {
          slowDraw();
          drawn.push(i);
        },
        column,
      ),
    );
    await frames(6);
    expect(drawn.slice(0, 3)).toEqual([0, 1, 2]);
    // The scroll bar dragged far down, through hundreds of cards a frame.
    for (let top = 30_000; top < 150_000; top += 30_000) {
      scrollTo(top);
      await frames(1);
    }
    const before = drawn.length;
    scrollTo(150_000);
    await frames(6);
    expect(drawn.slice(before, before + 3)).toEqual([1500, 1501, 1502]);
    // Of the thousands of cards passed on the way, only those near a place
    // the view stood at for a frame were drawn.
    expect(drawn.length).toBeLessThan(40);
  });

  it('passes over cards gone from the page before they said so', async () => {
    const all = cards(40);
    scrollTo(10 * CARD);
    const drawn: number[] = [];
    const stops = all.map((card, i) => nearViewport(card, () => drawn.push(i), column));
    all[11]!.remove();
    all[12]!.remove();
    stops[13]!();
    await frames(20);
    expect(drawn.slice(0, 3)).toEqual([10, 14, 15]);
    expect(drawn).not.toContain(11);
    expect(drawn).not.toContain(12);
    expect(drawn).not.toContain(13);
  });

  it('a drawing that fails does not stop the others', async () => {
    const ran: string[] = [];
    const failures: unknown[] = [];
    const onError = (event: ErrorEvent) => {
      failures.push(event.error);
      event.preventDefault();
    };
    window.addEventListener('error', onError);
    requestDraw(() => {
      throw new Error('broken card');
    });
    requestDraw(() => ran.push('next'));
    try {
      await frames(4);
    } catch (error) {
      failures.push(error);
    }
    window.removeEventListener('error', onError);
    expect(ran).toEqual(['next']);
    expect(failures.map(String)).toEqual(['Error: broken card']);
  });
});

describe('the pieces of a long text are all drawn in their turn', () => {
  // 80 pieces of 100 px in a text inside the column, each waiting until drawn.
  function text() {
    column.className = 'split-viewer';
    const container = document.createElement('div');
    column.append(container);
    const drawn: number[] = [];
    const pieces = Array.from({ length: 80 }, (_, i) => {
      const piece = document.createElement('div');
      piece.className = 'markdown-piece is-waiting';
      piece.getBoundingClientRect = () => box(i * CARD - scrollTop, CARD);
      container.append(piece);
      nearViewport(piece, () => {
        piece.classList.remove('is-waiting');
        drawn.push(i);
      }, column);
      return piece;
    });
    return { container, pieces, drawn };
  }
  const distance = (i: number) => Math.max(0, i * CARD - (scrollTop + COLUMN), scrollTop - (i * CARD + CARD));

  it('those near the view as they come near, then all the others, the nearest first', async () => {
    scrollTo(40 * CARD);
    const { container, drawn } = text();
    const stop = drawInTurn(container, '.markdown-piece.is-waiting');
    await frames(200);
    stop();
    expect([...drawn].sort((a, b) => a - b)).toEqual(Array.from({ length: 80 }, (_, i) => i));
    // Beyond the margin of those drawn as they come near, each drawn is
    // no farther from the view than any drawn after it.
    const far = drawn.filter((i) => distance(i) > MARGIN);
    expect(far.length).toBeGreaterThan(20);
    for (let k = 1; k < far.length; k += 1) expect(distance(far[k]!)).toBeGreaterThanOrEqual(distance(far[k - 1]!));
  });

  it('waits while a scroll bar thumb is held, and goes on once it is let go', async () => {
    scrollTo(40 * CARD);
    const { container, drawn } = text();
    thumbTaken();
    const stop = drawInTurn(container, '.markdown-piece.is-waiting');
    await frames(100);
    const whileHeld = drawn.length;
    expect(drawn.every((i) => distance(i) <= MARGIN)).toBe(true);
    thumbLetGo();
    await frames(200);
    stop();
    expect(whileHeld).toBeLessThan(80);
    expect(drawn.length).toBe(80);
  });
});

