import { afterEach, describe, expect, it } from 'vitest';

import { balanceHeight, shareOnTrack } from './steadyDrag';

// A column whose view spans 0..800, and cards not drawn yet stacked from
// `top` on, each `height` tall: jsdom lays nothing out, so each element
// answers its own box.
function column(cards: { estimate: number; shift?: number }[], top: number) {
  const viewer = document.createElement('div');
  const content = document.createElement('div');
  viewer.append(content);
  document.body.append(viewer);
  viewer.getBoundingClientRect = () => new DOMRect(0, 0, 600, 800);
  let y = top;
  const made = cards.map(({ estimate, shift }) => {
    const card = document.createElement('article');
    card.className = 'message-card is-pending';
    card.style.setProperty('--card-height', `${estimate}px`);
    if (shift !== undefined) card.style.setProperty('--card-shift', `${shift}px`);
    Object.assign(card.style, { paddingTop: '12px', paddingBottom: '12px', borderTopWidth: '1px', borderBottomWidth: '1px' });
    const height = Math.max(estimate + (shift ?? 0), 26);
    const box = new DOMRect(0, y, 600, height);
    card.getBoundingClientRect = () => box;
    y += height;
    content.append(card);
    return card;
  });
  return { viewer, content, cards: made };
}

const shifts = (cards: HTMLElement[]) => cards.map((card) => parseFloat(card.style.getPropertyValue('--card-shift')) || 0);

afterEach(() => {
  document.body.replaceChildren();
});

describe('balanceHeight', () => {
  // 40 cards of 300 px from the top of the view down: the first 15 (to
  // 4,500 px) are within 4,000 px of the view's bottom, the rest far below.
  const below = Array.from({ length: 40 }, () => ({ estimate: 300 }));

  it.each([
    {
      case: 'height drawn cards added is taken from the farthest card below',
      amount: -100,
      left: 0,
      changed: { 39: -100 },
    },
    {
      case: 'more than one card has above its padding and border is taken from the next ones too',
      amount: -600,
      left: 0,
      changed: { 39: -274, 38: -274, 37: -52 },
    },
    {
      case: 'height drawn cards took is given to the farthest card below',
      amount: 250.5,
      left: 0,
      changed: { 39: 250.5 },
    },
  ])('$case', ({ amount, left, changed }) => {
    const { viewer, content, cards } = column(below, 0);
    expect(balanceHeight(viewer, content, amount)).toBeCloseTo(left);
    const expected = cards.map((_, i) => (changed as Record<number, number>)[i] ?? 0);
    expect(shifts(cards)).toEqual(expected);
  });

  it('takes from the farthest cards above the view when none lies far below it', () => {
    // 20 cards of 300 px ending at the view's bottom.
    const { viewer, content, cards } = column(
      Array.from({ length: 20 }, () => ({ estimate: 300 })),
      800 - 20 * 300,
    );
    expect(balanceHeight(viewer, content, -100)).toBe(0);
    expect(shifts(cards)).toEqual([-100, ...Array.from({ length: 19 }, () => 0)]);
  });

  it('takes from the pieces of drawn cards not laid out yet, down to half their estimates, and never from one laid out', () => {
    // A drawn card far below the view holding three pieces of 1,000 px, the
    // last of them laid out.
    const { viewer, content } = column([], 0);
    const card = document.createElement('article');
    card.className = 'message-card';
    content.append(card);
    const pieces = [0, 1, 2].map((i) => {
      const piece = document.createElement('div');
      // (The last one drawn: no longer waiting.)
      piece.className = i < 2 ? 'markdown-piece is-waiting' : 'markdown-piece';
      piece.style.setProperty('--piece-height', '1000px');
      const box = new DOMRect(0, 6000 + i * 1000, 600, 1000);
      piece.getBoundingClientRect = () => box;
      card.append(piece);
      return piece;
    });
    const pieceShifts = () => pieces.map((piece) => parseFloat(piece.style.getPropertyValue('--piece-shift')) || 0);
    expect(balanceHeight(viewer, content, -1200)).toBe(-200);
    expect(pieceShifts()).toEqual([-500, -500, 0]);
    expect(balanceHeight(viewer, content, 300)).toBe(0);
    expect(pieceShifts()).toEqual([-500, -200, 0]);
  });

  it('counts what a card was given before, and answers what no far card could take', () => {
    const { viewer, content, cards } = column(
      [...Array.from({ length: 16 }, () => ({ estimate: 300 })), { estimate: 300, shift: -200 }],
      0,
    );
    expect(balanceHeight(viewer, content, -150)).toBeCloseTo(-76);
    expect(shifts(cards).at(-1)).toBe(-274);
    expect(shifts(cards).slice(0, 16).every((shift) => shift === 0)).toBe(true);
  });
});

describe('shareOnTrack', () => {
  // A track whose thumb's top goes from 100 to 600 px down the window.
  const track = { top: 100, travel: 500 };
  it.each([
    { case: 'the same track keeps the share', share: 0.4, now: track, answer: 0.4 },
    { case: 'a window made shorter: the thumb under the pointer stands further along', share: 0.4, now: { top: 100, travel: 360 }, answer: 200 / 360 },
    { case: 'a window made taller: nearer the top', share: 0.4, now: { top: 100, travel: 700 }, answer: 200 / 700 },
    { case: 'a track moved down under the pointer', share: 0.5, now: { top: 150, travel: 500 }, answer: 0.4 },
    { case: 'a pointer past the end of a shorter track: at its end', share: 0.9, now: { top: 100, travel: 300 }, answer: 1 },
    { case: 'a pointer above a track moved down: at its top', share: 0.05, now: { top: 200, travel: 500 }, answer: 0 },
    { case: 'a track with no room to travel', share: 0.5, now: { top: 100, travel: 0 }, answer: 0 },
  ])('$case', ({ share, now, answer }) => {
    expect(shareOnTrack(share, track, now)).toBeCloseTo(answer);
  });
});
