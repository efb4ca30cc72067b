import { describe, expect, it } from 'vitest';

import {
  LINE_COST,
  PIECE_COST,
  PLAIN_PIECE_CHARACTERS,
  WHOLE_COST,
  markdownCost,
  markdownPieces,
  plainPieces,
  type MarkdownPiece,
} from './textSplit';

const paragraph = (i: number) => `Paragraph ${i} says something about the weather, at length and in plain words.`;

describe('a text cheap enough is parsed whole', () => {
  it.each([
    ['a short answer', 'Hello **there**.\n\n- one\n- two'],
    ['a table of thirty rows', `| a | b |\n| --- | --- |\n${'| x | y |\n'.repeat(30)}`],
    ['a long message just under the limit', 'word '.repeat(WHOLE_COST / 5 - 1)],
  ])('%s', (_, text) => {
    expect(markdownCost(text)).toBeLessThanOrEqual(WHOLE_COST);
    expect(markdownPieces(text)).toEqual([{ text, plain: false, continued: false, start: 0, end: text.length, lead: 0, unbroken: false }]);
  });
});

describe('one line too costly to parse is shown as it stands', () => {
  it.each([
    ['one character 300,000 times', 'x'.repeat(300_000)],
    ['closing brackets 300,000 times', ']'.repeat(300_000)],
    ['quote marks 300,000 times', '>'.repeat(300_000)],
    ['backslashes 300,000 times', '\\'.repeat(300_000)],
  ])('%s: in plain pieces that give back the line', (_, text) => {
    const pieces = markdownPieces(text);
    expect(pieces.every((piece) => piece.plain)).toBe(true);
    expect(pieces.map((piece) => piece.text).join('')).toBe(text);
    expect(pieces.map((piece) => piece.continued)).toEqual(pieces.map((_, i) => i > 0));
    expect(Math.max(...pieces.map((piece) => piece.text.length))).toBeLessThanOrEqual(PLAIN_PIECE_CHARACTERS);
  });

  it('cuts a line of words after a blank, and a run without blanks never inside a surrogate pair', () => {
    const words = markdownPieces('lorem ipsum '.repeat(20_000));
    expect(words.slice(0, -1).every((piece) => piece.text.endsWith(' '))).toBe(true);

    const emoji = '😀'.repeat(30_000);
    const pieces = markdownPieces(emoji);
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces.every((piece) => piece.text.length % 2 === 0)).toBe(true);
    expect(pieces.map((piece) => piece.text).join('')).toBe(emoji);
  });

  // A run cut anywhere is cut where its two sides draw as they do together:
  // between repeated units that cannot be cut inside (after a first letter,
  // so the cuts do not fall between units by chance), or, in Arabic, after
  // a letter that never joins the one after it.
  const ARABIC = 'ابتثجحخدذرزسشصضطظعغفقكلمنهوي';
  const NOT_JOINING_NEXT = new Set('اأإآدذرزوة');
  let seed = 7;
  const randomArabic = Array.from({ length: 300_000 }, () => {
    seed = (seed * 1103515245 + 12345) % 2 ** 31;
    return ARABIC[seed % ARABIC.length];
  }).join('');
  it.each([
    ['a letter and its combining accent', 'e\u0301', 'units'],
    ['a thumb with its skin tone', '👍🏽', 'units'],
    ['a family joined by zero-width joiners', '👨‍👩‍👧', 'units'],
    ['a flag, a pair of indicators', '🇫🇷', 'units'],
    ['an Arabic word, its letters joined', 'مرحبا'.repeat(60_000), 'arabic'],
    ['random Arabic letters', randomArabic, 'arabic'],
  ])('cuts a run of %s between what draws apart as it does together', (_, unit, kind) => {
    const text = kind === 'units' ? `z${unit.repeat(Math.ceil(300_000 / unit.length))}` : unit;
    const pieces = markdownPieces(text);
    expect(pieces.length).toBeGreaterThan(10);
    expect(pieces.map((piece) => piece.text).join('')).toBe(text);
    for (const [i, piece] of pieces.slice(0, -1).entries()) {
      if (kind === 'units') expect((piece.end - 1) % unit.length, `the cut after piece ${i}`).toBe(0);
      else expect(NOT_JOINING_NEXT.has(piece.text.at(-1)!), `the cut after piece ${i}: ${piece.text.slice(-2)}`).toBe(true);
    }
  });

  it('cuts a text shown as it stands after a line break when there is one near the end of a piece', () => {
    const text = `${'a log line of the build\n'.repeat(3000)}${'z'.repeat(25_000)}`;
    const pieces = plainPieces(text);
    expect(pieces.map((piece) => piece.text).join('')).toBe(text);
    const lined = pieces.filter((piece) => !piece.text.startsWith('z') && !piece.text.endsWith('z'));
    expect(lined.length).toBeGreaterThan(3);
    expect(lined.every((piece) => piece.text.endsWith('\n'))).toBe(true);
  });

  it('shows a line that opens containers past any sane depth as it stands, even when short', () => {
    for (const text of ['- '.repeat(200) + 'deep', '> '.repeat(200) + 'deep', '1. '.repeat(200) + 'deep']) {
      expect(markdownPieces(text)).toEqual([{ text, plain: true, continued: false, start: 0, end: text.length, lead: 0, unbroken: false }]);
    }
  });

  it('parses the lines around such a line as Markdown', () => {
    const text = `# Before\n\n${'y'.repeat(LINE_COST + 1)}\n\n# After`;
    const pieces = markdownPieces(text);
    expect(pieces[0]).toMatchObject({ text: '# Before\n', plain: false });
    expect(pieces.at(-1)).toMatchObject({ text: '# After', plain: false });
    expect(pieces.slice(1, -1).every((piece) => piece.plain)).toBe(true);
  });
});

describe('a long document is cut between its blocks', () => {
  const text = Array.from({ length: 2400 }, (_, i) => paragraph(i)).join('\n\n');
  const pieces = markdownPieces(text);

  it('into pieces each cheap enough, that give back the text', () => {
    expect(pieces.length).toBeGreaterThan(5);
    expect(pieces.every((piece) => !piece.plain && markdownCost(piece.text) <= PIECE_COST)).toBe(true);
    expect(pieces.map((piece) => piece.text).join('\n')).toBe(text);
    expect(pieces.slice(1).every((piece) => piece.text.startsWith('Paragraph '))).toBe(true);
  });

  it('never away from a line that goes on with the block above it', () => {
    // An indented line after a blank one belongs to the list item above.
    const item = (i: number) => `- item ${i} ${'words '.repeat(20)}\n\n  more of item ${i}`;
    const list = Array.from({ length: 200 }, (_, i) => item(i)).join('\n');
    for (const piece of markdownPieces(list)) expect(piece.text.startsWith('- item ')).toBe(true);
  });

  it('never inside a code block, however many blank lines it holds', () => {
    const code = ['```js', ...Array.from({ length: 40 }, (_, i) => `const a${i} = ${i};\n`), '```'].join('\n');
    const doc = Array.from({ length: 60 }, (_, i) => `${paragraph(i)}\n\n${code}`).join('\n\n');
    for (const piece of markdownPieces(doc)) {
      const fences = piece.text.split('\n').filter((line) => line.startsWith('```')).length;
      expect(fences % 2).toBe(0);
    }
  });

  it('gives each piece the definitions of the references it holds, and the notes a piece of their own, last', () => {
    // Far more definitions than one piece could hold, all at the end.
    const doc = [
      ...Array.from({ length: 300 }, (_, i) => `${paragraph(i)} See [site ${i}][s${i}], [term ${i}] and the note.${i % 100 === 7 ? '[^n]' : ''}`),
      ...Array.from({ length: 300 }, (_, i) => `[s${i}]: https://example.com/${i} "Site ${i}"`),
      ...Array.from({ length: 300 }, (_, i) => `[term ${i}]: https://example.com/terms/${i}`),
      '[^n]: The note,\nin two lines.\n\n    And a second paragraph.',
    ].join('\n\n');
    const pieces = markdownPieces(doc);
    const notes = pieces.at(-1)!;
    const text = pieces.slice(0, -1).filter((piece) => piece.start < doc.indexOf('[s0]:'));
    expect(text.length).toBeGreaterThan(2);
    for (const piece of text) {
      const own = doc.slice(piece.start, piece.end);
      const used = [...own.matchAll(/\[site (\d+)\]/g)].map((found) => found[1]);
      expect(used.length).toBeGreaterThan(0);
      // Its own definitions, each once, and no other.
      const given = piece.text.slice(piece.lead + own.length);
      expect([...given.matchAll(/^\[s(\d+)\]:/gm)].map((found) => found[1])).toEqual(used);
      expect([...given.matchAll(/^\[term (\d+)\]:/gm)].map((found) => found[1])).toEqual(used);
      // A note's, empty: only so its references parse.
      expect(given.includes('[^n]:')).toBe(own.includes('[^n]'));
      expect(given).not.toContain('The note');
      expect(markdownCost(piece.text)).toBeLessThanOrEqual(PIECE_COST + LINE_COST);
    }
    // The references to the note, numbered and counted as the whole text would.
    const references = text.flatMap((piece) => (piece.references ?? []).map((reference) => ({ ...reference, at: piece.start + reference.at - piece.lead })));
    expect(references.map(({ number, again }) => [number, again])).toEqual([[1, 1], [1, 2], [1, 3]]);
    for (const { at } of references) expect(doc.startsWith('[^n]', at)).toBe(true);
    // The notes: the references in order, then the note whole.
    expect(notes).toMatchObject({ notes: [[doc.indexOf('[^n]:'), doc.length]], start: doc.length, end: doc.length, plain: false });
    expect(notes.text).toBe('[^n] [^n] [^n]\n\n[^n]: The note,\nin two lines.\n\n    And a second paragraph.');
  });

  it.each([
    ['a line that only looks like a definition', 'See [Edit] above.', '[Edit]: moved the files to the new folder', ''],
    ['a definition right after a paragraph line', 'See [site] above.', 'A line of the paragraph.\n[site]: https://example.com', ''],
    ['a reference in code', 'A `[site]` span and\n\n```\n[site]\n```', '[site]: https://example.com', ''],
    ['a destination on the next line, a title on the one after', 'See [site] above.', '[site]:\n  https://example.com\n  "The site"', '[site]:\n  https://example.com\n  "The site"'],
    ['a label in other case and blanks', 'See [The   Site] above.', '[the site]: <https://example.com/a b>', '[the site]: <https://example.com/a b>'],
  ])('%s', (_, uses, definitions, given) => {
    const doc = [...Array.from({ length: 800 }, (_, i) => (i === 400 ? uses : paragraph(i))), definitions].join('\n\n');
    const piece = markdownPieces(doc).find((found) => found.start <= doc.indexOf(uses) && doc.indexOf(uses) < found.end)!;
    const own = doc.slice(piece.start, piece.end);
    expect(piece.text.slice(piece.lead + own.length)).toBe(given ? `\n\n${given}` : '');
  });
});

describe('a block too costly for one piece is cut between its lines', () => {
  it('a table repeats its head rows in every piece', () => {
    const head = '| name | value |\n| --- | ---: |';
    const rows = Array.from({ length: 2000 }, (_, i) => `| row ${i} | ${i} |`);
    const pieces = markdownPieces(`${head}\n${rows.join('\n')}`);
    expect(pieces.length).toBeGreaterThan(2);
    for (const piece of pieces) expect(piece.text.startsWith(`${head}\n| row `)).toBe(true);
    const shown = pieces.flatMap((piece) => piece.text.split('\n').slice(2));
    expect(shown).toEqual(rows);
  });

  it('a code block is closed at the end of each piece and opened again in the next', () => {
    const lines = Array.from({ length: 5000 }, (_, i) => `  call(${i}); // [x] *y* _z_`);
    const pieces = markdownPieces(['~~~~python', ...lines, '~~~~', '', 'After.'].join('\n'));
    const code = pieces.slice(0, -1);
    expect(code.length).toBeGreaterThan(2);
    for (const piece of code) {
      const own = piece.text.trimEnd().split('\n');
      expect(own[0]).toBe('~~~~python');
      expect(own.at(-1)).toBe('~~~~');
    }
    expect(code.flatMap((piece) => piece.text.trimEnd().split('\n').slice(1, -1))).toEqual(lines);
    expect(pieces.at(-1)!.text).toBe('After.');
  });
});

// Each piece's own lines are the text's, in order, and what lies between two
// pieces is only line breaks and blank lines (or a closing fence a piece
// before already closed): a stretch of the text from one piece to another
// is the text itself.
function expectOwnLines(text: string, pieces: readonly MarkdownPiece[]) {
  let at = 0;
  for (const piece of pieces) {
    expect(piece.text.slice(piece.lead, piece.lead + piece.end - piece.start)).toBe(text.slice(piece.start, piece.end));
    expect(text.slice(at, piece.start).replace(/^ {0,3}(`{3,}|~{3,})[ \t]*$/m, '')).toMatch(/^\s*$/);
    at = piece.end;
  }
  expect(at).toBe(text.length);
}

describe('every piece knows where its own lines stand in the text', () => {
  const code = (lines: number) => ['```ts', ...Array.from({ length: lines }, (_, i) => `  call(${i}); // [x] *y*`), '```'].join('\n');
  const table = (rows: number) =>
    ['| name | value |', '| --- | ---: |', ...Array.from({ length: rows }, (_, i) => `| row ${i} | ${i} |`)].join('\n');
  it.each([
    ['a short answer', 'Hello **there**.'],
    ['a run of one character', 'A'.repeat(300_000)],
    ['a line of words', 'lorem ipsum '.repeat(40_000)],
    ['prose in many blocks', Array.from({ length: 600 }, (_, i) => paragraph(i)).join('\n\n')],
    ['a cut table between prose', `${paragraph(1)}\n\n${table(3000)}\n\n${paragraph(2)}`],
    ['a cut code block inside a block of prose', `${paragraph(1)}\n${code(4000)}\nAfter the code.\n\n${paragraph(2)}`],
    ['a code block closed where a piece ends', `${code(400)}\n\n${'x'.repeat(LINE_COST + 1)}`],
    ['a code block holding a line too costly to parse', `${code(10)}\n${'y'.repeat(LINE_COST + 1)}\n${code(10)}`],
    ['a table row too costly to parse', `${table(10)}\n| ${'z'.repeat(LINE_COST + 1)} | 1 |\n${table(10).split('\n').slice(2).join('\n')}`],
    ['a document with definitions', `${Array.from({ length: 300 }, (_, i) => `${paragraph(i)} [site][s]`).join('\n\n')}\n\n[s]: https://example.com`],
  ])('%s', (_, text) => {
    expectOwnLines(text, markdownPieces(text));
  });
});

describe('a code block or table cut across pieces is one block', () => {
  it('a cut code block starts a piece of its own and the text after it the next one', () => {
    const lines = Array.from({ length: 5000 }, (_, i) => `call(${i});`);
    const text = `Before the code.\n\`\`\`js\n${lines.join('\n')}\n\`\`\`\nAfter the code.`;
    const pieces = markdownPieces(text);
    const cut = pieces.filter((piece) => piece.cut);
    expect(cut.length).toBeGreaterThan(2);
    expect(new Set(cut.map((piece) => piece.cut))).toEqual(new Set([{ kind: 'code', id: 0 }]));
    expect(cut.map((piece) => piece.joins)).toEqual(cut.map((_, i) => i > 0));
    expect(pieces[0]!.text).toBe('Before the code.');
    expect(pieces.at(-1)!.text).toBe('After the code.');
    expect(pieces.slice(1, -1)).toEqual(cut);
    expect(cut.every((piece) => piece.text.startsWith('```js\n') && piece.text.endsWith('\n```'))).toBe(true);
  });

  it('a cut table: every piece of it one block, with the same columns', () => {
    const head = '| step | a longer column name | x | note |\n| --- | --- | --- | --- |';
    const rows = Array.from(
      { length: 2000 },
      (_, i) =>
        `| ${i} | team ${i % 7} | https://example.com/a/path/${i}?q=${i} | [the notes](https://example.com/notes/${i}) say \`code_${i}\` on 2024-06-${i % 28} and then many more words |`,
    );
    const pieces = markdownPieces(`${head}\n${rows.join('\n')}`);
    expect(pieces.length).toBeGreaterThan(2);
    const block = pieces[0]!.cut!;
    expect(block).toMatchObject({ kind: 'table' });
    expect(pieces.every((piece) => piece.cut === block)).toBe(true);
    expect(pieces.map((piece) => piece.joins)).toEqual(pieces.map((_, i) => i > 0));
    const [step, team, address, note] = block.columns!;
    // As wide as the widest cells, up to a few words of prose.
    expect([step!.characters, team!.characters, note!.characters]).toEqual([4, 20, 40]);
    // The widest runs a row cannot break, as drawn: a short cell whole,
    // an address up to where prose breaks it, a code span in its own font;
    // no link address, which is not drawn.
    expect(team!.runs[0]).toMatchObject({ text: expect.stringMatching(/^team \d$/), code: false });
    expect(new Set(team!.head.map((run) => run.text))).toEqual(new Set(['a', 'longer', 'column', 'name']));
    expect(address!.runs[0]).toMatchObject({ text: expect.stringMatching(/^https:\/\/example\.com\/a\/path\/\d{4}\?$/), code: false });
    expect(note!.runs).toContainEqual({ text: expect.stringMatching(/^code_\d{4}$/), code: true });
    expect(note!.runs.some((run) => run.text.includes('example.com'))).toBe(false);
    expect(note!.runs.some((run) => run.text.startsWith('2024'))).toBe(false);
  });

  it('a code block indented in a list item keeps its boxes apart', () => {
    const lines = Array.from({ length: 3000 }, (_, i) => `   call(${i});`);
    const text = `- an item\n   \`\`\`js\n${lines.join('\n')}\n   \`\`\``;
    expect(markdownPieces(text).some((piece) => piece.cut)).toBe(false);
  });
});

describe('a run without blanks long enough to be costly to break into rows is marked', () => {
  it.each([
    ['a run of one letter', 'A'.repeat(300_000), true],
    ['base64', 'QUJD'.repeat(200), true],
    ['words', 'lorem ipsum '.repeat(40_000), false],
    ['a short run', `${'A'.repeat(499)} and more`, false],
  ])('%s', (_, text, unbroken) => {
    expect(markdownPieces(text).every((piece) => piece.unbroken === unbroken)).toBe(true);
  });
});
