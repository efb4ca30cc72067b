import { describe, expect, it } from 'vitest';

import { CARD_MARGIN, revealTopDelta, showCardDelta } from './scrollPlace';

// A column whose visible part below the header runs from 100 to 700.
const area = { areaTop: 100, areaBottom: 700 };

describe('showCardDelta', () => {
  it.each([
    ['a short card below is centred', 1000, 200, 1000 + 100 - 400],
    ['a short card above is centred', -500, 200, -500 + 100 - 400],
    ['a short card already centred stays', 300, 200, 0],
    ['a card taller than the room starts below the header', 2000, 900, 2000 - 100 - CARD_MARGIN],
    ['a tall card whose top is under the header comes down', 40, 900, 40 - 100 - CARD_MARGIN],
  ])('%s', (_name, top, height, delta) => expect(showCardDelta({ top, height, ...area })).toBe(delta));
});

describe('revealTopDelta', () => {
  it.each([
    ['a top in sight stays', 300, 0],
    ['a top right below the header stays', 100, 0],
    ['a top under the header comes below it', 60, 60 - 100 - CARD_MARGIN],
    ['a top far above the window comes below the header', -1083, -1083 - 100 - CARD_MARGIN],
    ['a top below the window comes up', 900, 900 - 100 - CARD_MARGIN],
  ])('%s', (_name, top, delta) => expect(revealTopDelta({ top, height: 260, ...area })).toBe(delta));
});
