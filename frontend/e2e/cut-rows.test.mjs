// The row two pieces of a long line share. A line shown as it stands is cut
// into pieces, and where a cut falls inside a row the next piece starts
// beside the last row of the one before. What a hand does on that row takes
// the text under the pointer, whichever piece draws it: a press puts the
// caret before the character pressed, a drag selects what it went over
// (forwards or back, inside one piece or across the cut), a double click
// selects the word, a Shift+click reaches from the caret to the click, and a
// copy of a drag across the cut is that text; and a press still does, once
// a wider window has placed the pieces again. In a line of words, a line of
// cells apart by tabs, and the one-line JSON of a long tool result; and,
// where the row reads on right to left, a run of Arabic letters, a line of
// Arabic notes with numbers and English words among them, and those notes
// in a tool result's JSON; with pictures of the row in both themes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, expectVisible, SCREENSHOTS, startEnvironment, withPage } from './support/app.mjs';
import { DEFAULT_PREFERENCES, resetPreferences } from './support/library.mjs';
import { ARABIC_LETTERS, arabicNotes, randomRun } from './support/texts.mjs';
import { openConversation, rootState } from './support/ui.mjs';

const WORDS_TITLE = 'Paste the long line of words';
const NAMES = ['alpha', 'beta', 'gamma', 'delta', 'epsilon'];
const WORDS = Array.from({ length: 14_000 }, (_, i) => `${NAMES[i % 5]}${i}`).join(' ');
const CELLS_TITLE = 'Paste the long line of cells';
const CELLS = Array.from({ length: 12_000 }, (_, i) => `cell${i}`).join('\t');
const JSON_TITLE = 'Read the inventory dump';
// What the tool printed: its JSON on one line, a quarter of a megabyte.
const INVENTORY = JSON.stringify({
  items: Array.from({ length: 4_200 }, (_, i) => ({ id: i, name: `item${i}`, state: ['stocked', 'sold', 'held'][i % 3] })),
});

// Right to left: a run of Arabic letters without a blank, and a line of
// Arabic notes with numbers and English words among the words; and the
// notes as a tool printed them, in its JSON.
const ARABIC_TITLE = 'Paste the long Arabic run';
const ARABIC = randomRun(ARABIC_LETTERS, 23, 40_000);
const NOTES_TITLE = 'Paste the long Arabic notes';
const NOTES = arabicNotes(29, 40_000);
const NOTES_JSON_TITLE = 'Read the Arabic notes tool';

function writeTranscripts(root) {
  const start = Date.now() - 3_600_000;
  const conversations = [
    { id: 'bbbbbbbb-2222-4222-8222-000000000001', title: WORDS_TITLE, content: [`${WORDS}\n\nEnd of the line of words.`] },
    { id: 'bbbbbbbb-2222-4222-8222-000000000002', title: CELLS_TITLE, content: [`${CELLS}\n\nEnd of the line of cells.`] },
    {
      id: 'bbbbbbbb-2222-4222-8222-000000000003',
      title: JSON_TITLE,
      content: [
        { type: 'assistant', message: { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_dump', name: 'Bash', input: { command: 'inventory --dump' } }] } },
        { type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_dump', content: INVENTORY }] } },
      ],
    },
    { id: 'bbbbbbbb-2222-4222-8222-000000000004', title: ARABIC_TITLE, content: [`${ARABIC}\n\nEnd of the Arabic run.`] },
    { id: 'bbbbbbbb-2222-4222-8222-000000000005', title: NOTES_TITLE, content: [`${NOTES}\n\nEnd of the Arabic notes.`] },
    {
      id: 'bbbbbbbb-2222-4222-8222-000000000006',
      title: NOTES_JSON_TITLE,
      content: [
        { type: 'assistant', message: { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_notes', name: 'Bash', input: { command: 'notes --all' } }] } },
        { type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_notes', content: NOTES }] } },
      ],
    },
  ];
  conversations.forEach(({ id, title, content }, n) => {
    const folder = path.join(root, `.claude/projects/-home-dev-rows-${n}`);
    fs.mkdirSync(folder, { recursive: true });
    const records = [
      { type: 'user', message: { role: 'user', content: title } },
      ...content.map((item) => (typeof item === 'string' ? { type: 'user', message: { role: 'user', content: item } } : item)),
    ];
    const lines = records.map((record, i) =>
      JSON.stringify({ sessionId: id, uuid: `${id}-${i}`, cwd: `/home/dev/rows-${n}`, timestamp: new Date(start + n * 60_000 + i * 1000).toISOString(), ...record }),
    );
    fs.writeFileSync(path.join(folder, `${id}.jsonl`), `${lines.join('\n')}\n`);
  });
}

let env;
before(async () => {
  env = await startEnvironment({ scan: false });
  writeTranscripts(env.home.root);
  await env.app.scanAll();
  await env.app.invoke('update_ui_preferences', {
    preferences: { ...DEFAULT_PREFERENCES, display_fields: ['user', 'assistant', 'tool_call', 'tool_result'] },
  });
});
after(async () => {
  if (env) await resetPreferences(env.app).catch(() => {});
  await env?.stop();
});

// A message's long line shown in full: the element holding its pieces.
async function lineInFull(page, title, hasText) {
  const viewer = await openConversation(page, title);
  const card = viewer.locator('.message-card', { hasText });
  await card.getByRole('button', { name: 'Show full message', exact: true }).click();
  await expectVisible(card.getByRole('button', { name: 'Collapse long message', exact: true }));
  return card.locator('.markdown-pieces');
}

// Where each text stands on the page: the element whose pieces hold it (the
// text is the concatenation of their text, from the first), and the
// paragraph after it there, if any.
const TEXTS = [
  { name: 'the line of words', text: WORDS, after: 'End of the line of words.', open: (page) => lineInFull(page, WORDS_TITLE, 'alpha0 beta1') },
  { name: 'the line of cells', text: CELLS, after: 'End of the line of cells.', open: (page) => lineInFull(page, CELLS_TITLE, 'cell0') },
  { name: 'the JSON of the tool result', text: JSON.stringify(INVENTORY, null, 2), open: (page) => toolResult(page, JSON_TITLE) },
  // Where these go on across a cut, the row reads on right to left.
  { name: 'the Arabic run', text: ARABIC, after: 'End of the Arabic run.', reads: 'rtl', words: false, open: (page) => lineInFull(page, ARABIC_TITLE, ARABIC.slice(0, 8)) },
  { name: 'the Arabic notes', text: NOTES, after: 'End of the Arabic notes.', reads: 'rtl', open: (page) => lineInFull(page, NOTES_TITLE, NOTES.slice(0, 12)) },
  { name: 'the JSON of the Arabic notes', text: JSON.stringify(NOTES), reads: 'rtl', open: (page) => toolResult(page, NOTES_JSON_TITLE) },
];

// A tool result open: the element holding the pieces of its JSON.
async function toolResult(page, title) {
  const viewer = await openConversation(page, title);
  const fold = viewer.locator('details.tool-result');
  await fold.getByText('Tool result', { exact: true }).click();
  await expectVisible(fold.locator('.json-pieces'));
  return fold.locator('.json-pieces');
}

// In the page: brings the cut before piece `cut` to the middle of what
// shows it (the block it scrolls in, the viewer), and answers the shared
// row once it has held still for a few frames: the characters of the piece
// before on its last row and of the piece after on its first, each with its
// place in the text and its box; null while the next piece is not beside
// the row.
const SHARED_ROW = async (container, cut) => {
  const pieces = [...container.querySelectorAll('.markdown-piece.is-plain')];
  const [before, after] = [pieces[cut - 1], pieces[cut]];
  const base = pieces.slice(0, cut - 1).reduce((sum, piece) => sum + piece.firstChild.length, 0);
  const box = (text, at) => {
    const range = document.createRange();
    range.setStart(text, at);
    range.setEnd(text, at + 1);
    return range.getBoundingClientRect();
  };
  const frame = () => new Promise((done) => requestAnimationFrame(done));
  const centre = (scroller) => {
    const place = after.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
    scroller.scrollTop += place - scroller.clientHeight / 2;
  };
  let seen = '';
  for (let still = 0, frames = 0; still < 6; frames += 1) {
    if (frames > 120) return { moving: true };
    const block = container.closest('.json-block');
    if (block) centre(block);
    centre(container.closest('.split-viewer'));
    await frame();
    const now = JSON.stringify([before.getBoundingClientRect(), after.getBoundingClientRect(), after.style.textIndent]);
    still = now === seen ? still + 1 : 0;
    seen = now;
  }
  const [a, b] = [before.firstChild, after.firstChild];
  const last = box(a, a.length - 1);
  const first = box(b, 0);
  if (Math.abs(first.top - last.top) > 1) return null;
  const chars = [];
  const row = (text, at, start) => {
    const rect = box(text, at);
    if (Math.abs(rect.top - last.top) > 1) return false;
    if (rect.width > 0) chars.push({ at: start + at, left: rect.left, right: rect.right, character: text.data[at] });
    return true;
  };
  for (let at = a.length - 1; at >= 0 && row(a, at, base); at -= 1);
  chars.reverse();
  const seam = chars.length;
  for (let at = 0; at < b.length && row(b, at, base + a.length); at += 1);
  // Which side of each character stands before it in the text: its right
  // one where it is drawn right to left. A letter tells by its script, a
  // digit reads left to right; a blank or a mark by the character next to
  // it in the text, drawn beside it.
  const touching = (x, y) => Math.abs(x - y) < 0.75;
  chars.forEach((char, i) => {
    const [previous, next] = [chars[i - 1], chars[i + 1]];
    if (/\p{N}/u.test(char.character)) char.rtl = false;
    else if (/[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff]/.test(char.character)) char.rtl = true;
    else if (/\p{L}/u.test(char.character)) char.rtl = false;
    else if (next && touching(next.left, char.right)) char.rtl = false;
    else if (next && touching(next.right, char.left)) char.rtl = true;
    else if (previous && touching(previous.left, char.right)) char.rtl = true;
    else char.rtl = false;
  });
  // Where a run read one way meets one read the other (or the blank a row
  // breaks after, drawn at its end), one point stands for two places in the
  // text, and the browser puts the caret at either, in a line drawn whole
  // too: a character whose side before it does not meet the character
  // before it in the text, or meets another.
  chars.forEach((char, i) => {
    const lead = char.rtl ? char.right : char.left;
    const previous = chars[i - 1];
    const meets = (other) => touching(other.rtl ? other.left : other.right, lead) || touching(other.rtl ? other.right : other.left, lead);
    const others = chars.filter((other, k) => k !== i && k !== i - 1 && other.right - other.left > 0 && meets(other));
    char.edge = others.length > 0 || (previous !== undefined && !meets(previous));
  });
  return { y: (last.top + last.bottom) / 2, top: last.top, seam, chars };
};

// In the page: the selection as places in the text (-1 outside it), and
// where the shared row now stands.
const SELECTION = (container, cut) => {
  const pieces = [...container.querySelectorAll('.markdown-piece.is-plain')];
  const place = (node, offset) => {
    if (!node || !container.contains(node)) return -1;
    const piece = (node.nodeType === Node.TEXT_NODE ? node.parentElement : node).closest('.markdown-piece');
    const index = pieces.indexOf(piece);
    if (index < 0 || node.nodeType !== Node.TEXT_NODE) {
      const range = document.createRange();
      range.setStart(container, 0);
      range.setEnd(node, offset);
      return range.toString().length;
    }
    return pieces.slice(0, index).reduce((sum, p) => sum + p.firstChild.length, 0) + offset;
  };
  const selection = getSelection();
  const range = selection.rangeCount ? selection.getRangeAt(0) : null;
  const a = pieces[cut - 1].firstChild;
  const probe = document.createRange();
  probe.setStart(a, a.length - 1);
  probe.setEnd(a, a.length);
  return {
    start: range ? place(range.startContainer, range.startOffset) : -1,
    end: range ? place(range.endContainer, range.endOffset) : -1,
    rowTop: probe.getBoundingClientRect().top,
  };
};

// The place in the text a point a third into a character's box, from the
// side before it in the text, stands for: before that character. (A fifth,
// drawn right to left: from a third into a narrow Arabic letter the
// browser starts no selection on a drag back, in a line drawn whole too.)
const pointAt = (row, index) => {
  const char = row.chars[index];
  const width = char.right - char.left;
  return { x: char.rtl ? char.right - width / 5 : char.left + width / 3, y: row.y, at: char.at };
};

// The word (letters and digits) around place `at` of the text.
function wordAround(text, at) {
  const letter = /[\p{L}\p{N}]/u;
  let [start, end] = [at, at];
  while (start > 0 && letter.test(text[start - 1])) start -= 1;
  while (end < text.length && letter.test(text[end])) end += 1;
  return { start, end };
}

// The cuts to try, from the first on: the first whose next piece is drawn
// beside the row is the one the hand works on; in a text read right to
// left, the first where the row reads on right to left, the next piece's
// first character to the left of the first piece's last.
async function sharedRow(container, reads = 'ltr') {
  const pieces = await container.locator('.markdown-piece.is-plain').count();
  assert.ok(pieces > 2, `drawn in ${pieces} pieces`);
  const order = Array.from({ length: pieces - 1 }, (_, i) => i + 1);
  for (const cut of order) {
    const row = await container.evaluate(SHARED_ROW, cut);
    assert.ok(!row?.moving, `cut ${cut}: the pieces kept moving`);
    if (row && (reads === 'ltr' || row.chars[row.seam].right <= row.chars[row.seam - 1].left + 0.75)) return { cut, ...row };
  }
  throw new Error(`no cut whose next piece is beside the row${reads === 'rtl' ? ', reading on right to left' : ''}`);
}

const NOTHING = 'nothing copied yet';

// Each hand starts from no selection: a press inside one starts a drag of
// the selected text, not a new selection.
const unselect = (page) => page.evaluate(() => getSelection().removeAllRanges());

async function drag(page, a, b) {
  await unselect(page);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y, { steps: 8 });
  await page.mouse.up();
}

// A press on every character of the shared row: whether each put the
// caret before the character pressed.
async function pressesOnTheRow(page, container, row) {
  let placed = 0;
  let atEdges = 0;
  const misplaced = [];
  const edges = row.chars.filter((char) => char.edge).length;
  for (let i = 0; i < row.chars.length; i += 1) {
    const { x, y, at } = pointAt(row, i);
    await page.mouse.click(x, y);
    const now = await container.evaluate(SELECTION, row.cut);
    if (Math.abs(now.rowTop - row.top) > 0.5) throw new Error('the row moved');
    const right = now.start === at && now.end === at;
    if (row.chars[i].edge) atEdges += right ? 1 : 0;
    else if (right) placed += 1;
    else if (misplaced.length < 3) misplaced.push(`${at} went to ${now.start}`);
  }
  const inner = row.chars.length - edges;
  const those = edges > 0 ? `, and ${atEdges} of the ${edges} where runs read either way meet` : '';
  return { what: `presses: ${placed} of ${inner} characters placed right${those}`, ok: placed === inner, misplaced };
}

// What each hand does on the shared row, and what the text says it should
// select: each answers { what, got: [start, end], wanted: [start, end] }.
async function handOnTheRow(page, container, row, { text, words = true }) {
  const outcomes = [await pressesOnTheRow(page, container, row)];
  const settle = async (what, wanted) => {
    const now = await container.evaluate(SELECTION, row.cut);
    if (Math.abs(now.rowTop - row.top) > 0.5) throw new Error('the row moved');
    outcomes.push({ what, got: [now.start, now.end], wanted });
  };

  // Drags: inside the part before the cut, inside the part after it, and
  // across it both ways, from a character to another ~60 px away.
  // (Not a character where runs read either way meet.)
  const near = (from, px) => {
    const goal = row.chars[from].left + px;
    let best = -1;
    row.chars.forEach((char, i) => {
      if (!char.edge && (best < 0 || Math.abs(char.left - goal) < Math.abs(row.chars[best].left - goal))) best = i;
    });
    return best;
  };
  const seam = row.seam;
  const drags = [
    ['a drag inside the part before the cut', near(Math.floor(seam / 2) - 1, 0), 60],
    ['a drag inside the part after the cut', near(seam + Math.floor((row.chars.length - seam) / 2) - 1, 0), 60],
    ['a drag forwards across the cut', near(seam, -30), 60],
    ['a drag backwards across the cut', near(seam, 30), -60],
  ];
  for (const [what, from, px] of drags) {
    const [a, b] = [pointAt(row, from), pointAt(row, near(from, px))];
    await drag(page, a, b);
    await settle(`${what} (${Math.abs(b.at - a.at)} characters)`, [Math.min(a.at, b.at), Math.max(a.at, b.at)]);
  }

  // A copy of a drag across the cut: the text dragged over.
  {
    const [a, b] = [pointAt(row, near(seam, -35)), pointAt(row, near(seam, 35))];
    await page.evaluate((nothing) => navigator.clipboard.writeText(nothing), NOTHING);
    await drag(page, a, b);
    await page.keyboard.press('Control+C');
    const copied = await eventually(async () => {
      const now = await page.evaluate(() => navigator.clipboard.readText());
      assert.notEqual(now, NOTHING, 'nothing was copied');
      return now;
    });
    const wanted = text.slice(Math.min(a.at, b.at), Math.max(a.at, b.at));
    outcomes.push({
      what: `a copy of a drag across the cut: ${copied.length} characters for ${wanted.length}`,
      ok: copied === wanted,
      misplaced: copied === wanted ? [] : [JSON.stringify(copied.slice(0, 80))],
    });
  }

  // Double clicks on the words on either side of the cut: on the letter or
  // digit nearest to it (a run without blanks is no word).
  const letter = (i) => /[\p{L}\p{N}]/u.test(text[row.chars[i].at]);
  let [before, after] = [seam - 2, seam + 1];
  while (before > 0 && !letter(before)) before -= 1;
  while (after < row.chars.length - 1 && !letter(after)) after += 1;
  const wordsAround = [
    ['a double click on the word before the cut', before],
    ['a double click on the word after the cut', after],
  ];
  for (const [what, index] of words ? wordsAround : []) {
    const { x, y, at } = pointAt(row, index);
    await unselect(page);
    await page.mouse.dblclick(x, y);
    const word = wordAround(text, at);
    await settle(`${what} (${JSON.stringify(text.slice(word.start, word.end))})`, [word.start, word.end]);
  }

  // Shift+clicks from one side of the cut to the other, both ways.
  for (const [what, from, to] of [
    ['a Shift+click from before the cut to after it', near(seam, -45), near(seam, 45)],
    ['a Shift+click from after the cut to before it', near(seam, 45), near(seam, -45)],
  ]) {
    const [a, b] = [pointAt(row, from), pointAt(row, to)];
    await unselect(page);
    await page.mouse.click(a.x, a.y);
    await page.keyboard.down('Shift');
    await page.mouse.click(b.x, b.y);
    await page.keyboard.up('Shift');
    await settle(what, [Math.min(a.at, b.at), Math.max(a.at, b.at)]);
  }
  return outcomes;
}

const THEMES = ['light', 'dark'];
const NARROW = { width: 1280, height: 800 };
const WIDE = { width: 1900, height: 1000 };

// Pictures of the rows around the shared row, `height` px high, in both
// themes, named after `name`.
async function picturesOfTheRow(page, container, row, name, height) {
  const clip = await container.evaluate(
    (element, [y, tall]) => {
      const box = element.getBoundingClientRect();
      return { x: box.left - 8, y: y - tall / 2, width: box.width + 16, height: tall };
    },
    [row.y, height],
  );
  for (const theme of THEMES) {
    await page.emulateMedia({ colorScheme: theme });
    await eventually(async () => assert.equal((await rootState(page)).theme, theme));
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    const file = `${name.replace(/\W+/g, '-').replace(/^-|-$/g, '')}-${theme}.png`;
    await page.screenshot({ path: path.join(SCREENSHOTS, file), clip });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

test('a press, a drag, a double click and a Shift+click on the row two pieces share take the text under the pointer', async (t) => {
  await withPage(env, t, { clipboard: true, viewport: NARROW }, async ({ page }) => {
    const faults = [];
    for (const item of TEXTS) {
      const { name, open, reads } = item;
      const container = await open(page);
      // The row stands still while the hand works on it; pieces settling
      // around it may move it, and then it is found again.
      const outcomes = await eventually(async () => {
        const row = await sharedRow(container, reads);
        return { row, list: await handOnTheRow(page, container, row, item) };
      }, 60_000);
      const { row, list } = outcomes;
      // Placed again in a wider window, where the row is longer.
      await page.setViewportSize(WIDE);
      list.push(await eventually(async () => {
        const wide = await sharedRow(container, reads);
        const presses = await pressesOnTheRow(page, container, wide);
        return { ...presses, what: `in a window ${WIDE.width} px wide, cut ${wide.cut}, ${presses.what}` };
      }, 60_000));
      await page.setViewportSize(NARROW);
      t.diagnostic(`${name}: cut ${row.cut}, the row holds ${row.seam} characters before it and ${row.chars.length - row.seam} after`);
      for (const outcome of list) {
        const ok = outcome.ok ?? (outcome.got[0] === outcome.wanted[0] && outcome.got[1] === outcome.wanted[1]);
        const figure = outcome.got ? `${outcome.what}: ${outcome.got.join('–')} for ${outcome.wanted.join('–')}` : outcome.what;
        t.diagnostic(`${name}, ${figure}${ok ? '' : ` — wrong ${outcome.misplaced?.join(', ') ?? ''}`}`);
        if (!ok) faults.push(`${name}, ${figure}`);
      }
      // The row for a person to look over: a selection across the cut.
      const [a, b] = [pointAt(row, Math.max(0, row.seam - 12)), pointAt(row, Math.min(row.chars.length - 1, row.seam + 12))];
      await drag(page, a, b);
      await picturesOfTheRow(page, container, row, `cut-row-${name}`, 120);
    }
    assert.deepEqual(faults, []);
  });
});

// The line of the text around place `at`: from the line break before it to
// the one after it.
function lineAround(text, at) {
  const start = text.lastIndexOf('\n', at - 1) + 1;
  const end = text.indexOf('\n', at);
  return { start, end: end < 0 ? text.length : end };
}

// In the page: how tall a row of the pieces is.
const ROW_HEIGHT = (container) => {
  const piece = container.querySelector('.markdown-piece.is-plain');
  return parseFloat(getComputedStyle(piece).lineHeight) || piece.firstChild.parentElement.getClientRects()[0].height;
};

// A triple click (or more) at `point`; a press after it with Shift, or a
// drag of the last press to `to`.
async function tripleClick(page, point, { clicks = 3, shiftTo, dragTo } = {}) {
  await unselect(page);
  if (dragTo) {
    await page.mouse.click(point.x, point.y, { clickCount: 2 });
    await page.mouse.down({ clickCount: 3 });
    await page.mouse.move(dragTo.x, dragTo.y, { steps: 8 });
    await page.mouse.up({ clickCount: 3 });
  } else await page.mouse.click(point.x, point.y, { clickCount: clicks });
  if (shiftTo) {
    await page.keyboard.down('Shift');
    await page.mouse.click(shiftTo.x, shiftTo.y);
    await page.keyboard.up('Shift');
  }
}

// What triple clicks on the rows of a cut line select: at the shared row on
// both sides of the cut, and on rows away from it above and below; with a
// copy of each. On the narrower window also a quadruple click, a triple
// click with a Shift+click after it (on the line, and on the paragraph
// after it) and triple clicks dragged down and up. Each answers { what,
// got, wanted, copied? }.
async function tripleClicksOnTheLine(page, container, row, { text, after }, more) {
  const rowHeight = await container.evaluate(ROW_HEIGHT);
  const line = lineAround(text, row.chars[row.seam].at);
  const wanted = [line.start, line.end];
  const middle = pointAt(row, Math.floor(row.seam / 2));
  const points = [
    ['the shared row, before the cut', pointAt(row, Math.max(0, row.seam - 2))],
    ['the shared row, after the cut', pointAt(row, Math.min(row.chars.length - 1, row.seam + 2))],
    ['a row three above the cut', { x: middle.x, y: row.y - 3 * rowHeight }],
    ['a row three below the cut', { x: middle.x, y: row.y + 3 * rowHeight }],
  ];
  const outcomes = [];
  const settle = async (what, copy) => {
    const now = await container.evaluate(SELECTION, row.cut);
    if (Math.abs(now.rowTop - row.top) > 0.5) throw new Error('the row moved');
    const outcome = { what, got: [now.start, now.end], wanted };
    if (copy) {
      await page.keyboard.press('Control+C');
      const copied = await eventually(async () => {
        const got = await page.evaluate(() => navigator.clipboard.readText());
        assert.notEqual(got, NOTHING, 'nothing was copied');
        return got;
      });
      outcome.copied = { length: copied.length, ok: copied === text.slice(line.start, line.end) };
    }
    outcomes.push(outcome);
  };
  for (const [what, point] of points) {
    await page.evaluate((nothing) => navigator.clipboard.writeText(nothing), NOTHING);
    await tripleClick(page, point);
    await settle(`a triple click on ${what}`, true);
  }
  if (!more) return outcomes;
  const [seam, above, below] = [points[0][1], points[2][1], points[3][1]];
  await tripleClick(page, above, { clicks: 4 });
  await settle('a quadruple click on a row three above the cut');
  await tripleClick(page, seam, { shiftTo: below });
  await settle('a triple click on the shared row, then a Shift+click three rows below');
  await tripleClick(page, below, { shiftTo: above });
  await settle('a triple click three rows below, then a Shift+click three rows above');
  await tripleClick(page, above, { dragTo: seam });
  await settle('a triple click three rows above, dragged down to the shared row');
  await tripleClick(page, below, { dragTo: seam });
  await settle('a triple click three rows below, dragged up to the shared row');
  if (after) {
    // Taken on by paragraphs: to the end of the paragraph after the line.
    // (Far down the line: the column is scrolled to it, and the row moves;
    // the press waits for the paragraph to hold still, and is made again
    // from the row, brought back, if the paragraph moved under it.)
    const paragraph = container.getByText(after, { exact: true });
    const now = await eventually(async () => {
      const again = await container.evaluate(SHARED_ROW, row.cut);
      await tripleClick(page, pointAt(again, Math.max(0, again.seam - 2)));
      await paragraph.scrollIntoViewIfNeeded();
      const box = await eventually(async () => {
        const [a, b] = [await paragraph.boundingBox(), (await page.waitForTimeout(100), await paragraph.boundingBox())];
        assert.deepEqual(a, b, 'the paragraph is moving');
        return b;
      });
      await page.keyboard.down('Shift');
      await page.mouse.click(box.x + 3, box.y + box.height / 2);
      await page.keyboard.up('Shift');
      assert.deepEqual(await paragraph.boundingBox(), box, 'the paragraph moved under the press');
      return container.evaluate(SELECTION, row.cut);
    }, 30_000);
    outcomes.push({
      what: 'a triple click on the shared row, then a Shift+click on the paragraph after the line',
      got: [now.start, now.end],
      wanted: [line.start, text.length + after.length],
      of: 'the line and the paragraph after it',
    });
  }
  return outcomes;
}

test('a triple click on any row of a line cut across pieces selects the whole line, and a copy gives it', async (t) => {
  await withPage(env, t, { clipboard: true, viewport: NARROW }, async ({ page }) => {
    const faults = [];
    for (const item of TEXTS) {
      const { name, open, reads } = item;
      const container = await open(page);
      for (const size of [NARROW, WIDE]) {
        await page.setViewportSize(size);
        const { row, list } = await eventually(async () => {
          const found = await sharedRow(container, reads);
          return { row: found, list: await tripleClicksOnTheLine(page, container, found, item, size === NARROW) };
        }, 60_000);
        for (const { what, got, wanted, copied, of = "the line's" } of list) {
          const ok = got[0] === wanted[0] && got[1] === wanted[1] && (copied?.ok ?? true);
          const copy = copied ? `, copied ${copied.length} characters${copied.ok ? '' : ' (not the line)'}` : '';
          const figure = `${name}, ${size.width} px, cut ${row.cut}, ${what}: ${got[1] - got[0]} characters selected (${got.join('–')}) of ${of} ${wanted[1] - wanted[0]} (${wanted.join('–')})${copy}`;
          t.diagnostic(`${figure}${ok ? '' : ' — wrong'}`);
          if (!ok) faults.push(figure);
        }
        if (size !== NARROW) continue;
        // The line triple-clicked at the cut, for a person to look over.
        await tripleClick(page, pointAt(row, Math.max(0, row.seam - 2)));
        await picturesOfTheRow(page, container, row, `triple-click-${name}`, 180);
      }
      await page.setViewportSize(NARROW);
    }
    assert.deepEqual(faults, []);
  });
});
