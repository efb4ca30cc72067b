// The viewer at scale: the column's own scroll bar dragged through a long
// conversation whose cards are drawn (and take their real heights) as the
// view passes them, through long messages shown in full, at every window
// size and through a resize in the middle of a drag; and a tool result of
// hundreds of kilobytes on one line.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, expectVisible, launchBrowser, openPage, screenshot, startEnvironment, withPage } from './support/app.mjs';
import { DEFAULT_PREFERENCES, resetPreferences } from './support/library.mjs';
import { blocksReport, cjkReport, mixedReport, nestedReport } from './support/reports.mjs';
import { random } from './support/texts.mjs';
import { inBothThemes, openConversation, rootState } from './support/ui.mjs';

const TITLE = 'Walk through the whole migration diary';
const MESSAGES = 2000;

// Texts of very different heights for their length: short lines, lists,
// headings, code and long paragraphs, so a card's estimated height is
// often far from the one it is drawn at.
function diaryText(i) {
  switch (i % 5) {
    case 0:
      return `Day ${i}: what moved?`;
    case 1:
      return [`## Day ${i}`, ...Array.from({ length: 4 + (i % 9) }, (_, n) => `- step ${n} of day ${i}`)].join('\n');
    case 2:
      return `\`\`\`sh\n${Array.from({ length: 3 + (i % 13) }, (_, n) => `mv shard-${n} archive/${i}`).join('\n')}\n\`\`\``;
    case 3:
      return `The archive of day ${i} was moved shard by shard, each checked against its list before the next one started. `.repeat(1 + (i % 7));
    default:
      return `Done with day ${i}.`;
  }
}

function writeDiary(root) {
  const id = 'bbbbbbbb-2222-4222-8222-000000000001';
  const folder = path.join(root, '.claude/projects/-home-dev-diary');
  fs.mkdirSync(folder, { recursive: true });
  const start = Date.now() - 3_600_000;
  const lines = Array.from({ length: MESSAGES }, (_, i) => {
    const user = i % 2 === 0;
    const text = i === 0 ? TITLE : diaryText(i);
    return JSON.stringify({
      type: user ? 'user' : 'assistant',
      sessionId: id,
      uuid: `${id}-${i}`,
      cwd: '/home/dev/diary',
      timestamp: new Date(start + i * 1000).toISOString(),
      message: user ? { role: 'user', content: text } : { role: 'assistant', content: [{ type: 'text', text }] },
    });
  });
  fs.writeFileSync(path.join(folder, `${id}.jsonl`), `${lines.join('\n')}\n`);
}

// Long answers, all to be shown in full: Markdown of every kind of block, six
// of 560,000 characters in one conversation, one of 300,000 alone in
// another, a line of 300,000 characters of words alone in a third, and
// 1,100,000 characters of code blocks and tables alone in a fourth.
const LONG_TITLE = 'Write out the long reports';
const LONG_REPORTS = 6;
const LONG_REPORT_CHARACTERS = 560_000;
const REPORT_TITLE = 'Write out the one long report';
const LINE_TITLE = 'Write out the long line';
const LONG_LINE_END = 'End of the long line.';
const BLOCKS_TITLE = 'Write out the tables and listings';
const BLOCKS_CHARACTERS = 1_100_000;
const MIXED_TITLE = 'Write out the mixed report';
const MIXED_CHARACTERS = 1_100_000;
const CJK_TITLE = 'Write out the notes in Chinese';
const NESTED_TITLE = 'Write out the nested outline';
const OUTLINE_END = 'quarkwinkel';

function longReport(seed, characters) {
  const next = random(seed);
  const syllables = 'ka lo mi ner tas vu qen dor pil sa rem ot ux bel fin gra hol jet mar no'.split(' ');
  const word = () => Array.from({ length: 2 + Math.floor(next() * 3) }, () => syllables[Math.floor(next() * syllables.length)]).join('');
  const prose = (length) => {
    let out = '';
    while (out.length < length) out += `${word()}${next() < 0.1 ? '. ' : ' '}`;
    return out.trim();
  };
  const sections = [];
  let size = 0;
  for (let i = 0; size < characters; i += 1) {
    const code = Array.from({ length: 10 + (i % 40) }, (_, l) => `  const ${word()}_${l} = ${word()}(${l});`).join('\n');
    const rows = Array.from({ length: 3 + (i % 12) }, () => `| ${word()} \`${word()}\` | ${word()} | ${prose(30)} |`);
    const section = [
      `### ${prose(40)}`,
      `${prose(100 + (i % 7) * 120)} See [the notes](https://example.com/${word()}); **${word()}** matters.`,
      ['| Name | Kind | Note |', '| --- | --- | --- |', ...rows].join('\n'),
      `\`\`\`ts\n${code}\n\`\`\``,
      `1. ${prose(80)}\n   - ${prose(50)}\n2. ${prose(80)}`,
      `> ${prose(60 + (i % 5) * 100)}`,
    ].join('\n\n');
    sections.push(section);
    size += section.length + 2;
  }
  return sections.join('\n\n');
}

function longLine() {
  const next = random(99);
  const words = ['alpha', 'beta', 'gamma', 'delta', 'kappa', 'omega'];
  let out = '';
  while (out.length < 300_000) out += `${words[Math.floor(next() * words.length)]}${Math.floor(next() * 1000)} `;
  return `${out.trim()}\n\n${LONG_LINE_END}`;
}

function writeLongReports(root) {
  const start = Date.now() - 10_800_000;
  const conversations = [
    { n: 3, title: LONG_TITLE, answers: Array.from({ length: LONG_REPORTS }, (_, i) => longReport(i + 1, LONG_REPORT_CHARACTERS)) },
    { n: 4, title: REPORT_TITLE, answers: [longReport(LONG_REPORTS + 1, 300_000)] },
    { n: 5, title: LINE_TITLE, answers: [longLine()] },
    { n: 6, title: BLOCKS_TITLE, answers: [blocksReport(LONG_REPORTS + 2, BLOCKS_CHARACTERS)] },
    { n: 7, title: MIXED_TITLE, answers: [mixedReport(LONG_REPORTS + 3, MIXED_CHARACTERS)] },
    { n: 8, title: TABLES_TITLE, answers: [TABLES_ANSWER] },
    { n: 9, title: CJK_TITLE, answers: [cjkReport(LONG_REPORTS + 4, 400_000)] },
    { n: 10, title: NESTED_TITLE, answers: [`${nestedReport(LONG_REPORTS + 5, 600_000)}\n\nThe outline ends with ${OUTLINE_END}.`] },
    {
      n: 11,
      title: MANY_TITLE,
      before: Array.from({ length: MANY_SHORT }, (_, i) => `Short answer ${i}.`),
      answers: [mixedReport(LONG_REPORTS + 6, 800_000)],
    },
    { n: 12, title: CUT_TABLE_TITLE, answers: [cutTableAnswer()] },
  ];
  for (const { n, title, before = [], answers } of conversations) {
    const id = `bbbbbbbb-2222-4222-8222-${String(n).padStart(12, '0')}`;
    const folder = path.join(root, `.claude/projects/-home-dev-reports-${n}`);
    fs.mkdirSync(folder, { recursive: true });
    const records = [
      { type: 'user', message: { role: 'user', content: title } },
      ...before.flatMap((text, i) => [
        { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text }] } },
        { type: 'user', message: { role: 'user', content: `Next question ${i + 1}?` } },
      ]),
      ...answers.flatMap((text, i) => [
        { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text }] } },
        { type: 'user', message: { role: 'user', content: `Go on with report ${i + 2}.` } },
      ]),
    ];
    const lines = records.map((record, i) =>
      JSON.stringify({
        sessionId: id,
        uuid: `${id}-${i}`,
        cwd: `/home/dev/reports-${n}`,
        timestamp: new Date(start + n * 60_000 + i * 1000).toISOString(),
        ...record,
      }),
    );
    fs.writeFileSync(path.join(folder, `${id}.jsonl`), `${lines.join('\n')}\n`);
  }
}

// Short answers, then a long one left collapsed: the cards far from the view
// stand at estimated heights until they are drawn.
const MANY_TITLE = 'Answer the short questions, then report';
const MANY_SHORT = 250;

// Tables of a short answer: one of three columns that fits a narrow viewer
// once its cells wrap between words, one of seven that does not.
const TABLES_TITLE = 'Compare the release tables';
const TABLES_ANSWER = [
  'The releases, by date:',
  '',
  '| Date | Count | Note |',
  '| --- | ---: | --- |',
  ...[
    ['9/21/2024', '123456', 'notebook entries were moved shard by shard'],
    ['10/2/2024', '98765', 'the archive keeps every checksum'],
    ['11/30/2024', '4500321', 'no note'],
  ].map((cells) => `| ${cells.join(' | ')} |`),
  '',
  'And what each release changed:',
  '',
  '| Version | Released | Size | Checksum | Notes | Owner | State |',
  '| --- | --- | ---: | --- | --- | --- | --- |',
  ...Array.from({ length: 6 }, (_, i) =>
    `| v1.${i}.3 | 2024-06-0${i + 1} | ${1234567 + i * 1111} | a1b2c3d4e5f6a7b${i} | [release notes ${i}](https://example.com/releases/${i}) moved the rollback | team ${i} | shipped |`,
  ),
].join('\n');

// A table too costly to draw in one piece, cut across pieces: twelve
// columns of addresses, hashes, numbers, dates, tokens, links, code and
// prose, wider than any window's viewer.
const CUT_TABLE_TITLE = 'List the whole shard ledger';
const CUT_TABLE_ROWS = 320;
const CUT_TABLE_COLUMNS = 12;
function cutTableAnswer() {
  const next = random(4545);
  const words = 'the shard archive index moves keeps reads every ledger harbour lantern window column'.split(' ');
  const word = () => words[Math.floor(next() * words.length)];
  const hex = (n) => Array.from({ length: n }, () => '0123456789abcdef'[Math.floor(next() * 16)]).join('');
  const cell = (row, column) => {
    switch (column % 6) {
      case 0:
        return column === 0 ? `row ${row}` : `https://example.com/${word()}/${word()}/${hex(10)}?page=${row}`;
      case 1:
        return column === 1 ? hex(64) : `[the ${word()} notes ${row}](https://example.com/notes/${row}) and \`${word()}_${hex(6)}\``;
      case 2:
        return String(Math.floor(next() * 9_999_999));
      case 3:
        return `2024-${String(1 + (row % 12)).padStart(2, '0')}-${String(1 + (row % 28)).padStart(2, '0')}`;
      case 4:
        return `token_${hex(8)}_${word()}_${word()}_${hex(8)}`;
      default:
        return Array.from({ length: 3 + (row % 9) }, word).join(' ');
    }
  };
  return [
    'The whole ledger:',
    '',
    `| ${Array.from({ length: CUT_TABLE_COLUMNS }, (_, c) => `Field ${c + 1}`).join(' | ')} |`,
    `|${' --- |'.repeat(CUT_TABLE_COLUMNS)}`,
    ...Array.from({ length: CUT_TABLE_ROWS }, (_, r) => `| ${Array.from({ length: CUT_TABLE_COLUMNS }, (_, c) => cell(r, c)).join(' | ')} |`),
    '',
    'End of the ledger.',
  ].join('\n');
}

const INDEX_TITLE = 'Read the whole index file';
// One line of minified JSON, as a command prints it.
const INDEX_OUTPUT = `[${Array.from({ length: 2500 }, (_, i) =>
  JSON.stringify({ id: i, path: `src/module-${i}/index.ts`, size: 1000 + i, note: `entry ${i} of the index` }),
).join(',')}]`;
const INDEX_END = 'entry 2499 of the index';

function writeIndexRead(root) {
  const id = 'bbbbbbbb-2222-4222-8222-000000000002';
  const folder = path.join(root, '.claude/projects/-home-dev-index');
  fs.mkdirSync(folder, { recursive: true });
  const start = Date.now() - 7_200_000;
  const records = [
    { type: 'user', message: { role: 'user', content: INDEX_TITLE } },
    {
      type: 'assistant',
      message: {
        role: 'assistant',
        content: [
          { type: 'text', text: 'Reading it.' },
          { type: 'tool_use', id: 'toolu_index', name: 'Bash', input: { command: 'cat index.json' } },
        ],
      },
    },
    { type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_index', content: INDEX_OUTPUT }] } },
    { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text: 'The index lists 2500 modules.' }] } },
  ];
  const lines = records.map((record, i) =>
    JSON.stringify({ sessionId: id, uuid: `${id}-${i}`, cwd: '/home/dev/index', timestamp: new Date(start + i * 1000).toISOString(), ...record }),
  );
  fs.writeFileSync(path.join(folder, `${id}.jsonl`), `${lines.join('\n')}\n`);
}

let env;
let browser;
before(async () => {
  env = await startEnvironment({ scan: false });
  writeDiary(env.home.root);
  writeIndexRead(env.home.root);
  writeLongReports(env.home.root);
  await env.app.scanAll();
  // Headless Chromium hides scroll bars; this one draws them.
  browser = await launchBrowser({ scrollBars: true });
});
after(async () => {
  await browser?.close();
  await env?.stop();
});

const COLUMN = '.library-split-view .split-viewer';

// How far down the column is scrolled, from 0 at the top to 1 at the end.
const scrolled = (page) =>
  page.evaluate(
    (selector) =>
      new Promise((resolve) => {
        // As of the next frame: the scroll the browser made from the pointer
        // reaches the page with it.
        requestAnimationFrame(() => {
          const column = document.querySelector(selector);
          resolve(column.scrollTop / (column.scrollHeight - column.clientHeight));
        });
      }),
    COLUMN,
  );

// Every card in view drawn, and the place and the height the same for a
// few frames.
async function settled(page) {
  await eventually(async () =>
    assert.ok(
      await page.evaluate(async (selector) => {
        const column = document.querySelector(selector);
        const drawnInView = () => {
          const box = column.getBoundingClientRect();
          return [...column.querySelectorAll('.message-card')].every((card) => {
            const rect = card.getBoundingClientRect();
            return rect.bottom <= box.top || rect.top >= box.bottom || !card.matches('.is-pending');
          });
        };
        const [top, height] = [column.scrollTop, column.scrollHeight];
        for (let i = 0; i < 5; i += 1) await new Promise((done) => requestAnimationFrame(done));
        return drawnInView() && column.scrollTop === top && column.scrollHeight === height;
      }, COLUMN),
    ),
    30_000,
  );
}

// The scroll bar of the column: where to hold it sideways, and where on the
// track (0 at its top, 1 at its end) a thumb taken 3 px below its top
// stands with the pointer at `y`. The track lies between the two arrow
// buttons, each as tall as the bar is wide; the thumb, over a long column,
// is about as long as the bar is wide.
async function scrollBar(page) {
  const column = await page.locator(COLUMN).boundingBox();
  const bar = await page.locator(COLUMN).evaluate((element) => element.offsetWidth - element.clientWidth);
  assert.ok(bar > 0, 'the viewer column shows no scroll bar');
  const top = column.y + bar + 3;
  const travel = column.height - 3 * bar;
  return { x: column.x + column.width - bar / 2, top, travel, at: (y) => Math.min(1, Math.max(0, (y - top) / travel)) };
}

// Takes the thumb at the top of the track and moves it down by `share` of
// the track in small steps, as a hand does; answers how far down the view
// stood just before the thumb was let go (`whileHeld` runs then). Into
// `along`, if given, where the thumb and the view stood every few steps on
// the way, and the column's height. `resizes`: sizes the window is given on
// the way, evenly spaced, the pointer going on down from where it is on the
// screen, on the new track.
async function dragThumb(page, share, whileHeld = async () => {}, along = null, resizes = [], alongEvery = 5, steps = 30) {
  let bar = await scrollBar(page);
  const from = bar.top;
  const to = from + share * bar.travel;
  await page.mouse.move(bar.x, from);
  await page.mouse.down();
  const resizeAt = new Map(resizes.map((size, k) => [Math.round((steps * (k + 1)) / (resizes.length + 1)) + 1, size]));
  for (let i = 1; i <= steps; i += 1) {
    if (resizeAt.has(i)) {
      const { late, ...size } = resizeAt.get(i);
      // A resize that comes in while the page is busy drawing a frame: the
      // frame after next is kept busy as the window is given its new size.
      if (late) await page.evaluate(() => requestAnimationFrame(() => requestAnimationFrame(() => {
        const end = performance.now() + 150;
        while (performance.now() < end);
      })));
      await page.setViewportSize(size);
      bar = await scrollBar(page);
    }
    const y = from + ((to - from) * i) / steps;
    await page.mouse.move(bar.x, y);
    await page.waitForTimeout(16);
    if (along && (i % alongEvery === 0 || resizeAt.has(i))) {
      const view = await scrolled(page);
      const height = await page.locator(COLUMN).evaluate((element) => element.scrollHeight);
      along.push({ thumb: bar.at(y), view, height });
    }
  }
  const beforeRelease = await scrolled(page);
  await whileHeld();
  await page.mouse.up();
  // As the thumb is let go (the frame after).
  if (along) along.push({ thumb: bar.at(to), view: await scrolled(page), height: null, released: true });
  return beforeRelease;
}

test('the view follows the scroll bar thumb and stays where it was left', async (t) => {
  const session = await openPage(browser, env.app);
  try {
    const viewer = await openConversation(session.page, TITLE);
    // Every card mounted: the end of the column is the end of the conversation.
    await eventually(async () => assert.equal(await viewer.locator('.message-card').count(), MESSAGES), 30_000);
    await settled(session.page);
    for (const share of [0.5, 1]) {
      await session.page.locator(COLUMN).evaluate((element) => {
        element.scrollTop = 0;
      });
      await settled(session.page);
      const whileHeld = await dragThumb(session.page, share);
      await settled(session.page);
      const left = await scrolled(session.page);
      const label = `thumb dragged to ${share * 100} % of the track`;
      t.diagnostic(`${label}: ${(whileHeld * 100).toFixed(1)} % while held, ${(left * 100).toFixed(1)} % once let go`);
      assert.ok(Math.abs(whileHeld - share) < 0.04, `${label}: the view stood at ${(whileHeld * 100).toFixed(1)} % while held`);
      assert.ok(Math.abs(left - share) < 0.04, `${label}: the view stands at ${(left * 100).toFixed(1)} % once let go`);
    }
    await session.assertClean();
  } catch (error) {
    await screenshot(session.page, `failed-${t.name}`).catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
});

// What the view shows of long texts: how many pieces wait for their
// Markdown, and whether a block of drawn Markdown is to be seen.
const longTextInView = (page) =>
  page.evaluate((selector) => {
    const column = document.querySelector(selector);
    const box = column.getBoundingClientRect();
    const inView = (element) => {
      const rect = element.getBoundingClientRect();
      return rect.bottom > box.top && rect.top < box.bottom;
    };
    const blocks = column.querySelectorAll('.markdown-piece p, .markdown-piece li, .markdown-piece td, .markdown-piece pre');
    return {
      pending: [...column.querySelectorAll('.markdown-pending')].filter(inView).length,
      seen: [...blocks].some((block) => inView(block) && block.checkVisibility()),
    };
  }, COLUMN);

// Where the view went wrong under a drag: while the thumb was held, on the
// way and at the end, and once it was let go (as far down as it goes, 0 to 1).
function dragFaults(label, share, along, whileHeld, left) {
  const points = (share) => `${(share * 100).toFixed(1)} %`;
  const faults = along
    .filter(({ thumb, view }) => Math.abs(view - thumb) >= 0.04)
    .map(({ thumb, view }) => `${label}: with the thumb at ${points(thumb)} the view stood at ${points(view)}`);
  if (Math.abs(whileHeld - share) >= 0.04) faults.push(`${label}: the view stood at ${points(whileHeld)} while held`);
  if (Math.abs(left - share) >= 0.04) faults.push(`${label}: the view stands at ${points(left)} once let go`);
  return faults;
}

test('the view follows the thumb through long messages shown in full, and stays where it was left', async (t) => {
  const session = await openPage(browser, env.app);
  const { page } = session;
  try {
    const off = [];
    for (const { title, messages, themes } of [
      { title: LONG_TITLE, messages: LONG_REPORTS, themes: ['light', 'dark'] },
      { title: REPORT_TITLE, messages: 1, themes: ['light'] },
      { title: LINE_TITLE, messages: 1, themes: ['light'] },
    ]) {
      await page.emulateMedia({ colorScheme: 'light' });
      const viewer = await openConversation(page, title);
      const column = page.locator(COLUMN);
      // Every long answer shown in full (each after the question before it,
      // a card that may not be drawn until it comes into view), then the
      // view back at the top.
      for (let i = 0; i < messages; i += 1) {
        const card = viewer.locator('.message-card').nth(1 + 2 * i);
        await card.scrollIntoViewIfNeeded();
        await card.getByRole('button', { name: 'Show full message', exact: true }).click();
        await expectVisible(card.getByRole('button', { name: 'Collapse long message', exact: true }));
      }
      const drags = [
        ...[0.3, 0.5, 0.9].map((share) => ({ share, theme: 'light' })),
        ...(themes.includes('dark') ? [{ share: 0.5, theme: 'dark' }] : []),
      ];
      for (const { share, theme } of drags) {
        if (theme === 'dark') {
          await page.emulateMedia({ colorScheme: 'dark' });
          await eventually(async () => assert.equal((await rootState(page)).theme, 'dark'));
        }
        await column.evaluate((element) => {
          element.scrollTop = 0;
        });
        await settled(page);
        const along = [];
        const whileHeld = await dragThumb(
          page,
          share,
          async () => {
            if (share !== 0.5 || title !== LONG_TITLE) return;
            // The thumb held still: what is in view is drawn, Markdown and all.
            await eventually(async () => assert.deepEqual(await longTextInView(page), { pending: 0, seen: true }));
            await screenshot(page, `long-messages-thumb-held-${theme}`);
          },
          along,
        );
        await settled(page);
        const left = await scrolled(page);
        if (share === 0.5 && title === LONG_TITLE) await screenshot(page, `long-messages-thumb-let-go-${theme}`);
        const label = `${title}: thumb dragged to ${share * 100} % of the track (${theme})`;
        const way = along.filter(({ released }) => !released).map(({ view }) => (view * 100).toFixed(1)).join(', ');
        t.diagnostic(`${label}: ${way} % on the way, ${(whileHeld * 100).toFixed(1)} % while held, ${(left * 100).toFixed(1)} % once let go`);
        off.push(...dragFaults(label, share, along, whileHeld, left));
      }
    }
    assert.deepEqual(off, []);
    await session.assertClean();
  } catch (error) {
    await screenshot(page, `failed-${t.name}`).catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
});

// Drags the thumb over one long message of `title`, shown in full, at each
// window size (in its theme) and, at a size that lists them, through a
// resize in the middle of a drag (and back); pictures of the view while
// held and once let go where asked. Tells where the view stood and answers
// where it went wrong (see dragFaults).
async function dragsAtWindows(t, title, windows) {
  const off = [];
  for (const { size, theme = 'light', share = 0.9, resizes = [], alongEvery = 5, held: heldPicture, letGo } of windows) {
    const session = await openPage(browser, env.app, { viewport: size, colorScheme: theme });
    const { page } = session;
    const name = `${size.width}x${size.height}`;
    try {
      const viewer = await openConversation(page, title);
      const card = viewer.locator('.message-card').nth(1);
      await card.getByRole('button', { name: 'Show full message', exact: true }).click();
      await expectVisible(card.getByRole('button', { name: 'Collapse long message', exact: true }));
      for (const resize of [null, ...resizes]) {
        await page.setViewportSize(size);
        await page.locator(COLUMN).evaluate((element) => {
          element.scrollTop = 0;
        });
        await settled(page);
        const taken = await page.locator(COLUMN).evaluate((element) => element.scrollHeight);
        const along = [];
        const whileHeld = await dragThumb(
          page,
          resize?.share ?? share,
          async () => {
            if (heldPicture && !resize) await screenshot(page, heldPicture);
          },
          along,
          resize?.sizes,
          alongEvery,
        );
        await settled(page);
        const left = await scrolled(page);
        if (letGo && !resize) await screenshot(page, letGo);
        // Where the pointer was let go, on the track of the window then.
        const held = along.filter(({ released }) => !released);
        const end = held.at(-1).thumb;
        const sizes = resize?.sizes.map(({ width, height }) => `${width}x${height}`).join(', then ');
        const label = `window ${name}${resize ? `, made ${resize.name} (${sizes}) on the way` : ''}: thumb dragged to ${(end * 100).toFixed(1)} % of the track`;
        const points = (view) => (view * 100).toFixed(1);
        const heights = held.map(({ height }) => height);
        t.diagnostic(
          `${label}: ${held.map(({ thumb, view }) => `${points(view)} (${points(thumb)})`).join(', ')} % on the way (thumb), ` +
            `${points(whileHeld)} % while held, ${points(along.at(-1).view)} % as let go, ${points(left)} % after; ` +
            `the column ${taken} px tall as the thumb was taken, ${Math.min(...heights)} to ${Math.max(...heights)} px while held`,
        );
        off.push(...dragFaults(label, end, along, whileHeld, left));
      }
      await session.assertClean();
    } catch (error) {
      await screenshot(page, `failed-${t.name}-${name}`).catch(() => {});
      throw error;
    } finally {
      await session.close();
    }
  }
  return off;
}

// The window sizes a drag over code blocks and tables is tried at: the
// smallest the window may be, the size it opens at and larger screens (the
// largest in the dark theme); and, at 1180 × 760, the sizes it is given in
// the middle of a drag.
const RESIZES = [
  { name: 'narrower', sizes: [{ width: 1000, height: 760 }], share: 0.8 },
  { name: 'shorter', sizes: [{ width: 1180, height: 660 }], share: 0.8 },
  { name: 'wider', sizes: [{ width: 1920, height: 760 }], share: 0.8 },
];
const WINDOWS = [
  { size: { width: 840, height: 560 }, held: 'blocks-thumb-held-smallest-window' },
  { size: { width: 1000, height: 700 } },
  { size: { width: 1180, height: 760 }, resizes: RESIZES },
  { size: { width: 1280, height: 800 } },
  { size: { width: 1440, height: 900 } },
  { size: { width: 1920, height: 1080 }, theme: 'dark', letGo: 'blocks-thumb-let-go-largest-window-dark' },
];

test('the view follows the thumb through one long message at every window size and through a resize, and stays where it was left', async (t) => {
  assert.deepEqual(await dragsAtWindows(t, BLOCKS_TITLE, WINDOWS), []);
});

// The sizes a window is given in the middle of a drag: narrower, shorter,
// taller, wider, and made narrower and shorter, then as large as a screen.
const heldResizes = ({ width, height }) => [
  { name: 'narrower', sizes: [{ width: width - 160, height }] },
  { name: 'shorter', sizes: [{ width, height: height - 140 }] },
  { name: 'taller', sizes: [{ width, height: height + 200 }] },
  { name: 'wider', sizes: [{ width: 1920, height }] },
  { name: 'narrower and shorter, then larger', sizes: [{ width: width - 160, height: height - 100 }, { width: 1920, height: 1080 }] },
];

// Over Markdown of other shapes, each window in one theme, where the view
// stands every tenth of the way; at the size the window opens at, the sizes
// it is given in the middle of a drag.
const MIXED_WINDOWS = [
  { size: { width: 840, height: 560 } },
  {
    size: { width: 1000, height: 700 },
    held: 'mixed-report-thumb-held-light',
    letGo: 'mixed-report-thumb-let-go-light',
    resizes: heldResizes({ width: 1000, height: 700 }),
  },
  { size: { width: 1366, height: 768 }, resizes: heldResizes({ width: 1366, height: 768 }) },
  { size: { width: 1180, height: 760 }, theme: 'dark', held: 'mixed-report-thumb-held-dark', letGo: 'mixed-report-thumb-let-go-dark' },
  { size: { width: 1920, height: 1080 }, theme: 'dark' },
].map((window) => ({ ...window, alongEvery: 3 }));

test('the view follows the thumb through a long message of every kind of block at every window size and through a resize', async (t) => {
  assert.deepEqual(await dragsAtWindows(t, MIXED_TITLE, MIXED_WINDOWS), []);
});

// Over prose in Chinese and lists nested deep, whose heights depart from an
// estimate made for words: through a resize to a wider window and through
// two resizes; at a larger window, through a narrower one.
test('the view follows the thumb through prose in Chinese and lists nested deep, and through a resize', async (t) => {
  const resizes = (size) => heldResizes(size).filter(({ name }) => name !== 'shorter' && name !== 'taller');
  assert.deepEqual(
    [
      ...(await dragsAtWindows(t, CJK_TITLE, [{ size: { width: 1000, height: 700 }, resizes: resizes({ width: 1000, height: 700 }), alongEvery: 3 }])),
      ...(await dragsAtWindows(t, NESTED_TITLE, [{ size: { width: 1366, height: 768 }, resizes: resizes({ width: 1366, height: 768 }), alongEvery: 3 }])),
    ],
    [],
  );
});

// The window resized while the page is busy drawing a frame: the browser
// may go on with the drag from where the resize left the view.
test('the view follows the thumb through a resize that comes in while a frame is drawn', async (t) => {
  const late = ({ width, height }) =>
    heldResizes({ width, height }).map(({ sizes, ...resize }) => ({ ...resize, sizes: sizes.map((size) => ({ ...size, late: true })) }));
  const windows = [
    { size: { width: 1000, height: 700 }, resizes: late({ width: 1000, height: 700 }).flatMap((resize) => [resize, { ...resize, share: 0.3 }]), alongEvery: 3 },
  ];
  assert.deepEqual([...(await dragsAtWindows(t, CJK_TITLE, windows)), ...(await dragsAtWindows(t, MIXED_TITLE, windows))], []);
});

// The pieces of the long message in `card` not drawn yet.
const waitingPieces = (card) => card.evaluate((element) => element.querySelectorAll('.markdown-piece.is-waiting').length);

// Until every piece of the long message in `card` is drawn and the column
// stays as it is.
async function drawnWhole(page, card) {
  await eventually(async () => assert.equal(await waitingPieces(card), 0), 60_000);
  await settled(page);
}

// Opens `title` in a fresh page of `size` and shows its long answer in full
// (from the keyboard: the focus stays on the button); answers the page, the
// card and the session, once what is in view is drawn.
async function showFullAnswer(title, size) {
  const session = await openPage(browser, env.app, { viewport: size });
  const viewer = await openConversation(session.page, title);
  const card = viewer.locator('.message-card').nth(1);
  await card.getByRole('button', { name: 'Show full message', exact: true }).focus();
  await session.page.keyboard.press('Enter');
  await expectVisible(card.getByRole('button', { name: 'Collapse long message', exact: true }));
  await eventually(async () => assert.deepEqual(await longTextInView(session.page), { pending: 0, seen: true }));
  return { session, page: session.page, card };
}

// Each drag begun as soon as the first screen of a long message is drawn,
// the rest still waiting: the thumb's place is kept while held, as let go,
// and once the rest is drawn at its real height.
const EARLY_DRAGS = [
  { title: MIXED_TITLE, size: { width: 1000, height: 700 }, share: 0.5 },
  { title: BLOCKS_TITLE, size: { width: 1366, height: 768 }, share: 0.9 },
];

test('a drag of the thumb begun while a long message is still being drawn keeps its place as the rest is drawn', async (t) => {
  const off = [];
  for (const { title, size, share } of EARLY_DRAGS) {
    const { session, page, card } = await showFullAnswer(title, size);
    try {
      const taken = await page.locator(COLUMN).evaluate((element) => element.scrollHeight);
      const along = [];
      const whileHeld = await dragThumb(page, share, async () => {}, along);
      const waiting = await waitingPieces(card);
      await drawnWhole(page, card);
      const left = await scrolled(page);
      const drawn = await page.locator(COLUMN).evaluate((element) => element.scrollHeight);
      const label = `${title}, window ${size.width}x${size.height}: thumb dragged to ${share * 100} % of the track`;
      const points = (view) => (view * 100).toFixed(1);
      t.diagnostic(
        `${label}: ${along.filter(({ released }) => !released).map(({ view }) => points(view)).join(', ')} % on the way, ` +
          `${points(whileHeld)} % while held, ${points(along.at(-1).view)} % as let go with ${waiting} pieces still waiting, ` +
          `${points(left)} % once drawn whole; the column ${taken} px tall as the thumb was taken, ${drawn} px once drawn`,
      );
      assert.ok(waiting > 0, `${label}: the message was drawn whole before the thumb was let go`);
      off.push(...dragFaults(label, share, along, whileHeld, left));
      await session.assertClean();
    } finally {
      await session.close();
    }
  }
  assert.deepEqual(off, []);
});

test('End pressed and a word found while a long message is still being drawn stay in view as the rest is drawn', async (t) => {
  const off = [];
  for (const title of [NESTED_TITLE, CJK_TITLE, MIXED_TITLE]) {
    const { session, page, card } = await showFullAnswer(title, { width: 1000, height: 700 });
    try {
      await page.locator(COLUMN).focus();
      await page.keyboard.press('End');
      const waiting = await waitingPieces(card);
      await drawnWhole(page, card);
      const end = await page.locator(COLUMN).evaluate((element) => ({ top: element.scrollTop, max: element.scrollHeight - element.clientHeight }));
      t.diagnostic(`${title}: End pressed with ${waiting} pieces waiting; once drawn the view stands at ${Math.round(end.top)} of ${end.max} px`);
      if (waiting === 0) off.push(`${title}: drawn whole before End was pressed`);
      if (end.max - end.top > 2) off.push(`${title}: End pressed while drawing, the view stands ${Math.round(end.max - end.top)} px above the end once drawn`);
      await session.assertClean();
    } finally {
      await session.close();
    }
  }
  // The browser's find selects the word in a piece not drawn yet and brings
  // it into view: it stays selected, and in view, as its piece and those
  // above it are drawn.
  const { session, page, card } = await showFullAnswer(NESTED_TITLE, { width: 1000, height: 700 });
  try {
    const found = await page.evaluate(
      ([word, selector]) => {
        const hit = window.find(word);
        // In the middle of the column, as the browser's find bar shows what it found.
        const column = document.querySelector(selector);
        const box = column.getBoundingClientRect();
        column.scrollTop += getSelection().getRangeAt(0).getBoundingClientRect().top - (box.top + box.bottom) / 2;
        return hit;
      },
      [OUTLINE_END, COLUMN],
    );
    assert.ok(found);
    const waiting = await waitingPieces(card);
    await drawnWhole(page, card);
    const hit = await page.evaluate((selector) => {
      const selection = getSelection();
      if (selection.rangeCount === 0) return { text: '' };
      const box = document.querySelector(selector).getBoundingClientRect();
      const rect = selection.getRangeAt(0).getBoundingClientRect();
      return { text: selection.toString(), top: Math.round(rect.top - box.top), inView: rect.height > 0 && rect.top >= box.top && rect.bottom <= box.bottom };
    }, COLUMN);
    t.diagnostic(`found with ${waiting} pieces waiting; once drawn the selection is ${JSON.stringify(hit)}`);
    if (hit.text !== OUTLINE_END) off.push(`the word found is no longer selected once drawn (${JSON.stringify(hit.text.slice(0, 40))})`);
    else if (!hit.inView) off.push(`the word found stands ${hit.top} px from the top of the column once drawn, out of view`);
    await session.assertClean();
  } finally {
    await session.close();
  }
  assert.deepEqual(off, []);
});

// Hundreds of short answers before a long one left collapsed, each drag in a
// fresh page: the cards far from the view are not drawn yet as the thumb is
// taken.
test('the view follows the thumb through hundreds of short messages at large windows, and stays where it was left', async (t) => {
  const off = [];
  for (const size of [
    { width: 1366, height: 768 },
    { width: 1920, height: 1080 },
  ]) {
    const session = await openPage(browser, env.app, { viewport: size });
    const { page } = session;
    try {
      await openConversation(page, MANY_TITLE);
      await settled(page);
      const taken = await page.locator(COLUMN).evaluate((element) => element.scrollHeight);
      const along = [];
      // In 40 steps, then held still a while, as a hand does.
      let whileHeld = null;
      const stillHeld = async () => {
        await page.waitForTimeout(400);
        whileHeld = await scrolled(page);
      };
      await dragThumb(page, 0.9, stillHeld, along, [], 5, 40);
      await settled(page);
      const left = await scrolled(page);
      const drawn = await page.locator(COLUMN).evaluate((element) => element.scrollHeight);
      const label = `window ${size.width}x${size.height}: thumb dragged to 90 % of the track`;
      const points = (view) => (view * 100).toFixed(1);
      t.diagnostic(
        `${label}: ${along.filter(({ released }) => !released).map(({ view }) => points(view)).join(', ')} % on the way, ` +
          `${points(whileHeld)} % while held, ${points(along.at(-1).view)} % as let go, ${points(left)} % after; ` +
          `the column ${taken} px tall as the thumb was taken, ${drawn} px after`,
      );
      off.push(...dragFaults(label, 0.9, along, whileHeld, left));
      await session.assertClean();
    } finally {
      await session.close();
    }
  }
  assert.deepEqual(off, []);
});

// The words and numbers of the cells of every table in view broken across
// rows (each as the cell draws it, with a bar where it breaks; a date or a
// version may wrap at its marks, as prose does, not inside a number), and for
// each table its block: how far it scrolls sideways, whether the keyboard
// reaches it, and its name.
const tablesDrawn = (page) =>
  page.evaluate((selector) => {
    const column = document.querySelector(selector);
    const broken = [];
    for (const cell of column.querySelectorAll('.markdown-content td, .markdown-content th')) {
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const word of node.data.matchAll(/[\p{L}\p{N}]+/gu)) {
          const rows = [];
          for (let at = word.index; at < word.index + word[0].length; at += 1) {
            const range = document.createRange();
            range.setStart(node, at);
            range.setEnd(node, at + 1);
            const top = Math.round(range.getBoundingClientRect().top);
            if (rows.at(-1)?.top !== top) rows.push({ top, from: at - word.index });
          }
          if (rows.length > 1) broken.push(rows.slice(1).reduce((shown, row, i) => `${shown.slice(0, row.from + i)}|${shown.slice(row.from + i)}`, word[0]));
        }
      }
    }
    const blocks = [...column.querySelectorAll('.markdown-content table')].map((table) => {
      const block = table.closest('.table-block, .cut-table-block');
      return {
        columns: table.rows[0].cells.length,
        sideways: block ? block.scrollWidth - block.clientWidth : null,
        overflowsCard: table.closest('.message-parts').scrollWidth > table.closest('.message-parts').clientWidth + 1,
        tabStop: block?.tabIndex === 0,
        name: block?.getAttribute('aria-label') ?? null,
        tallestRow: Math.round(Math.max(...[...table.rows].map((row) => row.getBoundingClientRect().height))),
      };
    });
    return { broken, blocks };
  }, COLUMN);

test('a table breaks its cells only between words in a narrow viewer, and one too wide scrolls sideways in its block', async (t) => {
  const off = [];
  for (const size of [
    { width: 1000, height: 700 },
    { width: 840, height: 560 },
  ]) {
    const session = await openPage(browser, env.app, { viewport: size });
    const { page } = session;
    const name = `${size.width}x${size.height}`;
    try {
      const viewer = await openConversation(page, TABLES_TITLE);
      const card = viewer.locator('.message-card').nth(1);
      await card.getByRole('button', { name: 'Show full message', exact: true }).click();
      await expectVisible(viewer.getByRole('cell', { name: 'shipped' }).first());
      const { broken, blocks } = await tablesDrawn(page);
      t.diagnostic(`window ${name}: ${broken.length} words broken inside (${broken.join(', ')}); blocks ${JSON.stringify(blocks)}`);
      if (broken.length > 0) off.push(`window ${name}: words and numbers broken inside: ${broken.join(', ')}`);
      const wide = blocks.find((block) => block.columns === 7);
      if (!(wide?.sideways > 0)) off.push(`window ${name}: the wide table does not scroll sideways in its block (${JSON.stringify(wide)})`);
      for (const block of blocks) {
        if (!block.tabStop || !block.name) off.push(`window ${name}: a table's block is no named tab stop (${JSON.stringify(block)})`);
        if (block.overflowsCard) off.push(`window ${name}: a table reaches out of its card`);
      }
      // The keyboard scrolls the wide table sideways.
      const wideBlock = viewer.locator('.table-block', { has: page.getByRole('columnheader', { name: 'Checksum' }) });
      if ((await wideBlock.count()) === 1) {
        await wideBlock.focus();
        await page.keyboard.press('ArrowRight');
        const left = await eventually(async () => {
          const scrolled = await wideBlock.evaluate((element) => element.scrollLeft);
          assert.ok(scrolled > 0, `window ${name}: ArrowRight did not scroll the table`);
          return scrolled;
        }).catch(() => 0);
        if (!(left > 0)) off.push(`window ${name}: ArrowRight does not scroll the wide table sideways`);
        await screenshot(page, `tables-narrow-viewer-${name}`);
      }
      await session.assertClean();
    } finally {
      await session.close();
    }
  }
  assert.deepEqual(off, []);
});

// The table cut across pieces, all drawn: its block (how far it scrolls
// sideways, whether the keyboard reaches it, its name, its stops), for each
// drawn piece the left edge of every column (by its first row, as far from
// the block's left edge) and the words broken inside in its cells (each with
// a bar where it breaks).
const cutTableDrawn = (page) =>
  page.evaluate((selector) => {
    const column = document.querySelector(selector);
    const blocks = [...column.querySelectorAll('.cut-table-block')];
    const block = blocks[0];
    const left = block.getBoundingClientRect().left - block.scrollLeft;
    const tables = [...block.querySelectorAll('table')];
    const broken = [];
    for (const cell of block.querySelectorAll('td, th')) {
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const word of node.data.matchAll(/[\p{L}\p{N}]+/gu)) {
          const top = (at) => {
            const range = document.createRange();
            range.setStart(node, at);
            range.setEnd(node, at + 1);
            return Math.round(range.getBoundingClientRect().top);
          };
          if (top(word.index) !== top(word.index + word[0].length - 1)) broken.push(word[0]);
        }
      }
    }
    return {
      blocks: blocks.length,
      pieces: tables.length,
      sideways: block.scrollWidth - block.clientWidth,
      tabStop: block.tabIndex === 0,
      name: block.getAttribute('aria-label'),
      // Stops of their own inside the block other than links.
      stops: block.querySelectorAll('[tabindex]:not(a)').length,
      columns: tables.map((table) => [...table.tBodies[0].rows[0].cells].map((cell) => cell.getBoundingClientRect().left - left)),
      broken,
    };
  }, COLUMN);

test('a table cut across pieces scrolls sideways as one block, by keys to its last column, its pieces lined up by column', async (t) => {
  const off = [];
  for (const size of [
    { width: 1000, height: 700 },
    { width: 1920, height: 1080 },
  ]) {
    const session = await openPage(browser, env.app, { viewport: size });
    const { page } = session;
    const name = `${size.width}x${size.height}`;
    try {
      const viewer = await openConversation(page, CUT_TABLE_TITLE);
      const card = viewer.locator('.message-card').nth(1);
      await card.getByRole('button', { name: 'Show full message', exact: true }).click();
      await expectVisible(card.getByText('End of the ledger.'));
      // Every piece drawn (the ones out of sight in turn).
      await eventually(async () => assert.equal(await card.locator('.markdown-piece.is-waiting').count(), 0), 60_000);
      const drawn = await cutTableDrawn(page);
      t.diagnostic(
        `window ${name}: ${drawn.pieces} pieces in ${drawn.blocks} block, scrolling ${drawn.sideways} px sideways; ${drawn.broken.length} words broken inside`,
      );
      assert.equal(drawn.blocks, 1, `window ${name}: the table is in ${drawn.blocks} blocks`);
      assert.ok(drawn.pieces > 3, `window ${name}: the table is in ${drawn.pieces} pieces`);
      if (!drawn.tabStop || drawn.name !== 'Table' || drawn.stops > 0) off.push(`window ${name}: the block is no one named tab stop (${JSON.stringify({ ...drawn, columns: undefined, broken: undefined })})`);
      if (!(drawn.sideways > 0)) off.push(`window ${name}: the block does not scroll sideways (${drawn.sideways} px)`);
      const some = drawn.broken.slice(0, 3).map((word) => word.slice(0, 16)).join(', ');
      if (drawn.broken.length > 0) off.push(`window ${name}: ${drawn.broken.length} words and numbers broken inside, ${some}`);
      // The columns of every piece line up with the first piece's.
      const [first, ...others] = drawn.columns;
      const apart = others.flatMap((edges, piece) =>
        edges.map((edge, i) => ({ piece: piece + 1, column: i + 1, by: Math.abs(edge - first[i]) })).filter((edge) => !(edge.by <= 1)),
      );
      if (first.length !== CUT_TABLE_COLUMNS || apart.length > 0) off.push(`window ${name}: columns out of line: ${JSON.stringify(apart.slice(0, 5))}`);
      // The keyboard scrolls it sideways to its last column.
      const block = card.locator('.cut-table-block');
      await block.evaluate((element) => element.scrollIntoView({ block: 'center' }));
      await block.focus();
      for (let presses = 0; presses < 400; presses += 1) {
        if (await block.evaluate((element) => element.scrollLeft >= element.scrollWidth - element.clientWidth - 1)) break;
        await page.keyboard.press('ArrowRight');
      }
      const last = await block.evaluate((element) => {
        const box = element.getBoundingClientRect();
        const rows = [...element.querySelectorAll('tbody tr')].filter((row) => {
          const rect = row.getBoundingClientRect();
          return rect.top >= box.top && rect.bottom <= box.bottom && rect.height > 0;
        });
        const cell = rows[0]?.lastElementChild.getBoundingClientRect();
        return { scrolled: element.scrollLeft, end: element.scrollWidth - element.clientWidth, lastColumnEnd: cell && Math.round(cell.right - box.right) };
      });
      t.diagnostic(`window ${name}: after ArrowRight ${JSON.stringify(last)}`);
      // (The last column's end at the block's: a column wider than the block shows its end.)
      if (!(last.scrolled > 0 && last.scrolled >= last.end - 1 && Math.abs(last.lastColumnEnd) <= 1)) {
        off.push(`window ${name}: the keys do not bring its last column into view (${JSON.stringify(last)})`);
      }
      await inBothThemes(page, `cut-table-scrolled-${name}`);
      await session.assertClean();
    } finally {
      await session.close();
    }
  }
  assert.deepEqual(off, []);
});

test('a tool result of 200 KB on one line opens whole, wrapped in its block, in both themes', async (t) => {
  assert.ok(INDEX_OUTPUT.length > 200_000);
  await env.app.invoke('update_ui_preferences', {
    preferences: { ...DEFAULT_PREFERENCES, display_fields: ['user', 'assistant', 'tool_result'] },
  });
  try {
    await withPage(env, t, async ({ page }) => {
      const viewer = await openConversation(page, INDEX_TITLE);
      const fold = viewer.locator('details.tool-result');
      await fold.getByText('Tool result', { exact: true }).click();
      const block = fold.locator('.json-block');
      await expectVisible(block);
      await expectVisible(block.getByText(/^"\[\{\\"id\\":0,/));
      // All of it is there, as JSON, for the browser's find and a copy; its
      // rows wrap inside the block, which scrolls down, not sideways.
      const shown = await block.evaluate((element) => ({
        text: element.textContent,
        sideways: element.scrollWidth - element.clientWidth,
        tall: element.scrollHeight > element.clientHeight,
      }));
      assert.equal(shown.text, JSON.stringify(INDEX_OUTPUT, null, 2));
      assert.ok(shown.sideways <= 1, `the block scrolls ${shown.sideways} px sideways`);
      assert.ok(shown.tall);
      for (const theme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: theme });
        await eventually(async () => assert.equal((await rootState(page)).theme, theme));
        await screenshot(page, `tool-result-one-line-${theme}`);
      }
      // Its end, at the bottom of the block.
      await block.evaluate((element) => {
        element.scrollTop = element.scrollHeight;
      });
      await expectVisible(block.getByText(new RegExp(INDEX_END)));
    });
  } finally {
    await resetPreferences(env.app);
  }
});
