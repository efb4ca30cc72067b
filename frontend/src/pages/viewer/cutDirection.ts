// Which way a line cut across two pieces reads on at the cut. The pieces are
// laid out apart, each as a paragraph running left to right, as the whole
// line would be; a row of the whole line that the cut runs through shows the
// end of the first piece and the start of the next in the order the line's
// bidirectional levels give. Where the cut falls between characters drawn
// left to right (either side, or both), the row reads the first piece's part
// and then the next one's, left to right. Where it falls inside a run drawn
// right to left (Arabic, Hebrew, with the numbers and blanks between their
// words), the part of that run in the next piece stands to the left of the
// part in the first piece, between what the row holds before and after the
// run.
//
// The characters' classes are told apart by script and kind, as the browser
// does for the text transcripts hold (explicit embeddings and isolates are
// read as neutral marks): close enough to place the two parts, which the
// placing checks against where the browser drew them.

/** How a cut reads on, and where the run drawn right to left it falls in starts and ends. */
export interface CutDirection {
  /**
   * How the row the cut runs through reads on: left to right, right to
   * left (the cut inside a run drawn right to left), or on no shared row,
   * where the parts of that row cannot be drawn in two boxes side by side
   * (a number cut in two inside such a run, its digits left to right).
   */
  reads: 'ltr' | 'rtl' | 'apart';
  /** Where that run starts in the text before the cut (its length when none). */
  runStart: number;
  /** Where it ends in the text after the cut (0 when none). */
  runEnd: number;
}

type Kind = 'L' | 'R' | 'EN' | 'AN' | 'NSM' | 'N' | 'B';

const RIGHT_TO_LEFT_BLOCKS: readonly (readonly [number, number])[] = [
  [0x0590, 0x08ff], // Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan, Mandaic and their supplements
  [0xfb1d, 0xfdff], // Hebrew and Arabic presentation forms
  [0xfe70, 0xfeff], // Arabic presentation forms B
  [0x10800, 0x10fff], // historic scripts written right to left
  [0x1e800, 0x1efff], // Mende Kikakui, Adlam, Arabic mathematical letters
];

const ARABIC_NUMBERS: readonly (readonly [number, number])[] = [
  [0x0660, 0x0669],
  [0x066b, 0x066c],
  [0x06dd, 0x06dd],
  [0x0890, 0x0891],
  [0x08e2, 0x08e2],
  [0x10d30, 0x10d39],
  [0x10e60, 0x10e7e],
];

const EUROPEAN_NUMBERS: readonly (readonly [number, number])[] = [
  [0x0030, 0x0039],
  [0x00b2, 0x00b3],
  [0x00b9, 0x00b9],
  [0x06f0, 0x06f9],
  [0x2070, 0x2070],
  [0x2074, 0x2079],
  [0x2080, 0x2089],
  [0xff10, 0xff19],
];

// Marks of the scripts written right to left that are letters to the
// direction of a line: the Arabic semicolon, question mark and full stop,
// the Hebrew maqaf, paseq, sof pasuq, nun hafukha, geresh and gershayim.
const RIGHT_TO_LEFT_MARKS = new Set([0x061b, 0x061f, 0x06d4, 0x05be, 0x05c0, 0x05c3, 0x05c6, 0x05f3, 0x05f4]);

const within = (code: number, ranges: readonly (readonly [number, number])[]) => ranges.some(([from, to]) => code >= from && code <= to);
const NON_SPACING = /^[\p{Mn}\p{Me}]$/u;
const LEFT_TO_RIGHT = /^[\p{L}\p{Mc}\p{Nd}\p{Nl}]$/u;
const NEUTRAL = /^[\p{Z}\p{P}\p{S}\p{C}]$/u;

function kindOf(code: number): Kind {
  if (code === 0x0a || code === 0x0d || (code >= 0x1c && code <= 0x1e) || code === 0x85 || code === 0x2029) return 'B';
  if (code === 0x200e) return 'L';
  if (code === 0x200f || code === 0x061c) return 'R';
  if (within(code, ARABIC_NUMBERS)) return 'AN';
  if (within(code, EUROPEAN_NUMBERS)) return 'EN';
  const character = String.fromCodePoint(code);
  if (NON_SPACING.test(character)) return 'NSM';
  if (within(code, RIGHT_TO_LEFT_BLOCKS)) return NEUTRAL.test(character) && !RIGHT_TO_LEFT_MARKS.has(code) ? 'N' : 'R';
  return LEFT_TO_RIGHT.test(character) ? 'L' : 'N';
}

// The kinds of a text's characters, one per UTF-16 unit (the low half of a
// pair, and a mark, take the kind of what they belong to).
function kindsOf(text: string, from: number, to: number): Kind[] {
  const kinds: Kind[] = [];
  let previous: Kind = 'N';
  for (let i = from; i < to; i += 1) {
    const code = text.codePointAt(i)!;
    let kind = kindOf(code);
    if (kind === 'NSM') kind = previous === 'B' ? 'N' : previous;
    kinds.push(kind);
    if (code > 0xffff && i + 1 < to) {
      kinds.push(kind);
      i += 1;
    }
    previous = kind;
  }
  return kinds;
}

// How far from the cut the characters are read: further than any row
// reaches, and than a run of neutral marks worth reading through.
const SPAN = 2000;

/** Which way the line reads on at the cut between `before` and `after` (see above). */
export function cutDirection(before: string, after: string): CutDirection {
  const from = Math.max(0, before.length - SPAN);
  const kinds = [...kindsOf(before, from, before.length), ...kindsOf(after, 0, Math.min(after.length, SPAN))];
  const cut = before.length - from;
  const ltr = { reads: 'ltr', runStart: before.length, runEnd: 0 } as const;
  // Each character's strong direction, numbers read by the strong letter
  // before them: after a letter written left to right (or none), a
  // European number reads left to right.
  const strong: ('L' | 'R' | null)[] = [];
  let letter: 'L' | 'R' = 'L';
  for (const kind of kinds) {
    if (kind === 'B') {
      letter = 'L';
      strong.push(null);
    } else if (kind === 'L' || kind === 'R') {
      letter = kind;
      strong.push(kind);
    } else if (kind === 'AN') strong.push('R');
    else if (kind === 'EN') strong.push(letter);
    else strong.push(null);
  }
  // The nearest strong character each side of the cut, a line break ending
  // the search (the line's own direction, left to right, stands there).
  let back = cut - 1;
  while (back >= 0 && strong[back] === null && kinds[back] !== 'B') back -= 1;
  let on = cut;
  while (on < kinds.length && strong[on] === null && kinds[on] !== 'B') on += 1;
  if (back < 0 || on >= kinds.length || strong[back] !== 'R' || strong[on] !== 'R') return ltr;
  // A number cut in two: its digits read left to right whatever the line.
  const numbers = (kind: Kind | undefined) => kind === 'EN' || kind === 'AN';
  if (numbers(kinds[cut - 1]) && numbers(kinds[cut])) {
    let at = cut - 1;
    while (at >= 0 && kinds[at] !== 'L' && kinds[at] !== 'R' && kinds[at] !== 'B') at -= 1;
    return kinds[at] === 'R' ? { ...ltr, reads: 'apart' } : ltr;
  }
  // The run: from the first character drawn right to left after the last
  // one drawn left to right, to the last before the next one (the neutral
  // marks between a run and a letter left to right read left to right).
  let start = back;
  for (let i = back - 1; i >= 0 && kinds[i] !== 'B' && strong[i] !== 'L'; i -= 1) if (strong[i] === 'R') start = i;
  let end = on;
  for (let i = on + 1; i < kinds.length && kinds[i] !== 'B' && strong[i] !== 'L'; i += 1) if (strong[i] === 'R') end = i;
  return { reads: 'rtl', runStart: from + start, runEnd: end + 1 - cut };
}
