// Long texts in the viewer, for a person to look over in both themes: a run
// of one character without blanks and a long Markdown document shown in
// full, where their pieces meet, and a long conversation after a far jump.
// Each picture is taken once the text in view is drawn; the checks are that
// the whole text is there, in one column that wraps, with nothing blank in
// view. Then what a reader does with such texts: copies a selection of them
// (the text itself comes out, whatever the pieces), reads a table and a code
// block cut across pieces (one block, one stop for the keyboard), and opens
// a search hit deep inside one (scrolled to its word, marked).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, expectVisible, SCREENSHOTS, startEnvironment, withPage } from './support/app.mjs';
import { DEFAULT_PREFERENCES, resetPreferences, viewOf } from './support/library.mjs';
import { ARABIC_LETTERS, arabicNotes, randomRun } from './support/texts.mjs';
import { hitMarks, inBothThemes, keyWalk, navItem, openConversation, rootState, searchInput, searchList, viewerColumn } from './support/ui.mjs';

const RUN_TITLE = 'Paste the padding run';
const RUN = 'x'.repeat(60_000);
const RUN_END = 'End of the padding run.';
const DOCUMENT_TITLE = 'Write the long design document';
const DOCUMENT_END = 'End of the design document.';
const MANY_TITLE = 'Walk through the long review';
const MANY_ROUNDS = 300;

// Texts whose pieces a selection reaches across, and search hits deep inside.
const endOf = (name) => `End of the ${name}.`;
const LETTERS_TITLE = 'Paste the letter run';
const LETTERS = `${'A'.repeat(300_000)}\n\n${endOf('letter run')}`;
const BRACKETS_TITLE = 'Paste the bracket run';
const BRACKETS = `${'['.repeat(300_000)}\n\n${endOf('bracket run')}`;
const MIXED_TITLE = 'Paste the mixed run';
const WORDS_TITLE = 'Paste the line of words';
const WORDS_HIT = 'wombat';
// Runs whose cuts the browser draws otherwise than a run of x: Arabic,
// shaped and joined and written right to left, and a line of cells apart
// by tabs, each reaching on to the next tab stop.
const ARABIC_TITLE = 'Paste the Arabic run';
const ARABIC = `${randomRun(ARABIC_LETTERS, 13)}\n\n${endOf('Arabic run')}`;
// A line of Arabic words, with numbers and English words among them.
const NOTES_TITLE = 'Paste the Arabic notes';
const NOTES = `${arabicNotes(17, 60_000)}\n\n${endOf('Arabic notes')}`;
const CELLS_TITLE = 'Paste the line of cells';
const CELLS = `${Array.from({ length: 60_000 }, (_, i) => `value-${i}`).join('\t')}\n\n${endOf('line of cells')}`;
// A guide whose links stand before and after a code block too tall to be
// drawn with them.
const GUIDE_TITLE = 'Read the linked guide';
const GUIDE_LINKS = [100, 160];
const GUIDE_CODE_LINES = 2500;
const HANDBOOK_TITLE = 'Write the long handbook';
const HANDBOOK_HIT = 'narwhal';
const CODE_HIT = 'axolotl';
// (Each long enough to be cut across more than ten pieces.)
const TABLE_ROWS = 4000;
const CODE_LINES = 4000;

const MIXED = `${randomRun('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/', 11)}\n\n${endOf('mixed run')}`;

// A megabyte on one line: alpha1 beta2 gamma3 delta4 … with the word to find
// four fifths of the way in.
function wordLine() {
  const names = ['alpha', 'beta', 'gamma', 'delta'];
  const words = [];
  let length = 0;
  for (let i = 1; length < 1_000_000; i += 1) {
    const word = length >= 800_000 && !words.includes(WORDS_HIT) ? WORDS_HIT : `${names[i % 4]}${i}`;
    words.push(word);
    length += word.length + 1;
  }
  return `${words.join(' ')}\n\n${endOf('line of words')}`;
}
const WORDS = wordLine();

// A long handbook: sections of prose with marks, links and code, a table of
// many rows and a code block of many lines (each cut across pieces), and the
// word to find four fifths of the way in.
function handbook() {
  const sections = [];
  for (let i = 1; i <= 260; i += 1) {
    const hit = i === 208 ? ` The ${HANDBOOK_HIT} entry is the one to read.` : '';
    sections.push(
      `## Section ${i}`,
      `Section ${i} moves the **archive** to the new layout; see \`shard-${i}\` and [the notes](https://example.com/${i}).${hit} ${'The survey logs each step twice and keeps both copies. '.repeat(12)}`,
      `- first step of ${i}\n- second step of ${i}, _checked_`,
    );
    if (i === 3) {
      sections.push(
        ['| Step | Owner of the step | State |', '| --- | --- | --- |', ...Array.from({ length: TABLE_ROWS }, (_, r) => `| ${r + 1} | team ${r % 9} | done |`)].join('\n'),
      );
    }
    if (i === 5) {
      const lines = Array.from({ length: CODE_LINES }, (_, l) => `const step${l} = move(${i}, ${l}); // [x] *kept*`);
      lines[CODE_LINES - 40] = `const ${CODE_HIT} = move(${i}, 'last');`;
      sections.push(`\`\`\`js\n${lines.join('\n')}\n\`\`\``);
    }
  }
  sections.push(endOf('handbook'));
  return sections.join('\n\n');
}
const HANDBOOK = handbook();

function linkedGuide() {
  const step = (i) => `Step ${i} is told in [guide ${i}](https://example.com/guide/${i}), ${'with the reasons it was taken and what it left. '.repeat(3)}`;
  const [before, after] = GUIDE_LINKS;
  const code = `\`\`\`sh\n${Array.from({ length: GUIDE_CODE_LINES }, (_, l) => `echo "line ${l} of the setup"`).join('\n')}\n\`\`\``;
  return [
    ...Array.from({ length: before }, (_, i) => step(i + 1)),
    code,
    ...Array.from({ length: after }, (_, i) => step(before + i + 1)),
    endOf('linked guide'),
  ].join('\n\n');
}

function designDocument() {
  const sections = [];
  for (let i = 1; i <= 60; i += 1) {
    sections.push(
      `## Section ${i}`,
      `Section ${i} moves the **archive** to the new layout; see \`shard-${i}\` and [the notes](https://example.com/${i}).`,
      ['| Step | Owner | State |', '| --- | --- | --- |', ...Array.from({ length: 8 }, (_, r) => `| ${i}.${r + 1} | team ${r} | done |`)].join('\n'),
      `\`\`\`js\n${Array.from({ length: 12 }, (_, l) => `const step${l} = move(${i}, ${l});`).join('\n')}\n\`\`\``,
    );
  }
  sections.push(DOCUMENT_END);
  return sections.join('\n\n');
}

function reviewRound(i) {
  return [
    `### Finding ${i}`,
    `The change in \`module-${i}\` keeps the old path. A table of what was read:`,
    `| File | Lines |\n| --- | --- |\n| src/a${i}.ts | ${i * 3} |\n| src/b${i}.ts | ${i * 5} |`,
    `\`\`\`ts\nexport function check${i}() {\n  return read(${i});\n}\n\`\`\``,
  ].join('\n\n');
}

// Claude Code transcripts of the three conversations, in the home's folder.
function writeLongTranscripts(root) {
  const start = Date.now() - 3_600_000;
  const conversations = [
    { id: 'aaaaaaaa-1111-4111-8111-000000000001', title: RUN_TITLE, answers: [[`${RUN}\n\n${RUN_END}`, 'user']] },
    { id: 'aaaaaaaa-1111-4111-8111-000000000002', title: DOCUMENT_TITLE, answers: [[designDocument(), 'assistant']] },
    ...[
      [LETTERS_TITLE, LETTERS],
      [BRACKETS_TITLE, BRACKETS],
      [MIXED_TITLE, MIXED],
      [WORDS_TITLE, WORDS],
      [ARABIC_TITLE, ARABIC],
      [CELLS_TITLE, CELLS],
      [NOTES_TITLE, NOTES],
    ].map(([title, text], i) => ({ id: `aaaaaaaa-1111-4111-8111-00000000001${i}`, title, answers: [[text, 'user']] })),
    { id: 'aaaaaaaa-1111-4111-8111-000000000020', title: HANDBOOK_TITLE, answers: [[HANDBOOK, 'assistant']] },
    { id: 'aaaaaaaa-1111-4111-8111-000000000021', title: GUIDE_TITLE, answers: [[linkedGuide(), 'assistant']] },
    {
      id: 'aaaaaaaa-1111-4111-8111-000000000003',
      title: MANY_TITLE,
      answers: Array.from({ length: MANY_ROUNDS }, (_, i) => [
        [`Go on with finding ${i + 1}.`, 'user'],
        [reviewRound(i + 1), 'assistant'],
      ]).flat(),
    },
  ];
  conversations.forEach(({ id, title, answers }, n) => {
    const folder = path.join(root, `.claude/projects/-home-dev-long-${n}`);
    fs.mkdirSync(folder, { recursive: true });
    const records = [{ type: 'user', message: { role: 'user', content: title } }];
    for (const [text, role] of answers) {
      records.push(
        role === 'user'
          ? { type: 'user', message: { role: 'user', content: text } }
          : { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text }] } },
      );
    }
    const lines = records.map((record, i) =>
      JSON.stringify({
        sessionId: id,
        uuid: `${id}-${i}`,
        cwd: `/home/dev/long-${n}`,
        timestamp: new Date(start + n * 60_000 + i * 1000).toISOString(),
        ...record,
      }),
    );
    fs.writeFileSync(path.join(folder, `${id}.jsonl`), `${lines.join('\n')}\n`);
  });
}

// A tool call and its result, each far longer than one piece of its block:
// a script written out by a command, and the server log it printed (each
// line with a long token), cut off where its block holds 78,327 characters
// in 9 pieces, as a real result that copied with a break at each cut.
const TOOLS_TITLE = 'Read the server log';
const STATUSES = [200, 404, 500, 302];
const token = (i) => Array.from({ length: 800 }, (_, k) => ((i * 31 + k * 7) % 16).toString(16)).join('');
const SERVER_LOG = Array.from(
  { length: 100 },
  (_, i) => `log line ${i + 1} GET /api/items/${(i * 37) % 1000} token=${token(i)} ${STATUSES[i % 4]} in ${i % 90} ms`,
)
  .join('\n')
  .slice(0, 78_234);
const SERVER_LOG_BLOCK_CHARACTERS = 78_327;
const DEPLOY_SCRIPT = Array.from({ length: 700 }, (_, i) => `echo "step ${i + 1} of the deploy" && ./deploy --part ${i + 1}`).join('\n');

function writeToolTranscript(root) {
  const id = 'aaaaaaaa-1111-4111-8111-000000000030';
  const folder = path.join(root, '.claude/projects/-home-dev-tools');
  fs.mkdirSync(folder, { recursive: true });
  const start = Date.now() - 7_200_000;
  const records = [
    { type: 'user', message: { role: 'user', content: TOOLS_TITLE } },
    {
      type: 'assistant',
      message: {
        role: 'assistant',
        content: [
          { type: 'text', text: 'Writing the script and running it.' },
          { type: 'tool_use', id: 'toolu_log', name: 'Bash', input: { command: `cat > deploy.sh <<'EOF'\n${DEPLOY_SCRIPT}\nEOF\nsh deploy.sh` } },
        ],
      },
    },
    { type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_log', content: SERVER_LOG }] } },
    { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text: 'A quarter of the requests failed.' }] } },
  ];
  const lines = records.map((record, i) =>
    JSON.stringify({ sessionId: id, uuid: `${id}-${i}`, cwd: '/home/dev/tools', timestamp: new Date(start + i * 1000).toISOString(), ...record }),
  );
  fs.writeFileSync(path.join(folder, `${id}.jsonl`), `${lines.join('\n')}\n`);
}

let env;
before(async () => {
  env = await startEnvironment({ scan: false });
  writeLongTranscripts(env.home.root);
  writeToolTranscript(env.home.root);
  await env.app.scanAll();
});
after(async () => {
  await env?.stop();
});

const THEMES = ['light', 'dark'];

// Every card in view drawn: no card waiting to be drawn, no text waiting for
// its Markdown.
async function viewDrawn(page) {
  await eventually(async () =>
    assert.ok(
      await page.evaluate(() => {
        const column = document.querySelector('.library-split-view .split-viewer');
        const box = column.getBoundingClientRect();
        const inView = (element) => {
          const rect = element.getBoundingClientRect();
          return rect.bottom > box.top && rect.top < box.bottom;
        };
        const cards = [...column.querySelectorAll('.message-card')].filter(inView);
        const waiting = (card) => card.matches('.is-pending') || [...card.querySelectorAll('.markdown-pending')].some(inView);
        return cards.length > 0 && !cards.some(waiting);
      }),
    ),
  );
}

// Scrolls the viewer until the middle of the card, or the cut between the
// middle pieces of its text (or before the piece shown as it stands of
// that index), stays in the middle of the view: pieces that come into view
// are laid out at their real heights a frame or two later, which moves what
// was scrolled to.
async function toTheMiddle(card, what) {
  await eventually(async () => {
    const off = await card.evaluate(async (element, mark) => {
      const viewer = element.closest('.split-viewer');
      const at = () => {
        if (mark === 'card') {
          const box = element.getBoundingClientRect();
          return box.top + box.height / 2;
        }
        if (mark !== 'cut') return element.querySelectorAll('.markdown-piece.is-plain')[mark].getBoundingClientRect().top;
        const pieces = [...element.querySelectorAll('.markdown-piece')];
        return pieces[Math.floor(pieces.length / 2)].getBoundingClientRect().top;
      };
      const by = () => at() - viewer.getBoundingClientRect().top - viewer.clientHeight / 2;
      viewer.scrollTop += by();
      // What came into view is laid out a frame or two later.
      for (let i = 0; i < 3; i += 1) await new Promise((done) => requestAnimationFrame(done));
      // A cut near the end of the column stays below the middle.
      const atEnd = viewer.scrollTop >= viewer.scrollHeight - viewer.clientHeight - 1;
      return atEnd && by() > 0 && by() < viewer.clientHeight / 2 ? 0 : Math.abs(by());
    }, what);
    assert.ok(off < 2, `the ${what} was ${Math.round(off)} px away from the middle`);
  });
}

// The text of the card, node by node (pieces may sit in separate elements).
const cardText = (card) =>
  card.evaluate((element) => {
    const walker = document.createTreeWalker(element.querySelector('.message-parts'), NodeFilter.SHOW_TEXT);
    let text = '';
    for (let node = walker.nextNode(); node; node = walker.nextNode()) text += node.data;
    return text;
  });

// Nothing in the card is wider than the card: long lines wrap.
const overflowsSideways = (card) =>
  card.evaluate((element) => {
    const parts = element.querySelector('.message-parts');
    return parts.scrollWidth > parts.clientWidth + 1;
  });

test('a run of one character without blanks, shown in full, wraps in one column and reads whole', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const viewer = await openConversation(page, RUN_TITLE);
    const card = viewer.locator('.message-card', { hasText: 'xxxxxxxx' });
    await card.getByRole('button', { name: 'Show full message', exact: true }).click();
    await expectVisible(card.getByRole('button', { name: 'Collapse long message', exact: true }));
    const text = await cardText(card);
    assert.ok(text.includes(RUN), 'the run is shown whole, with nothing between its pieces');
    assert.ok(text.includes(RUN_END));
    assert.equal(await overflowsSideways(card), false);
    // Where two of its pieces meet, halfway down.
    await toTheMiddle(card, 'cut');
    await viewDrawn(page);
    // The run reads on across the cut: the piece after it starts on the last
    // row of the piece before, unless that row reached the edge.
    await eventually(async () => {
      const seam = await card.evaluate((element) => {
        const pieces = [...element.querySelectorAll('.markdown-piece')];
        const next = pieces[Math.floor(pieces.length / 2)];
        const before = next.previousElementSibling;
        const glyph = (node, at) => {
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + 1);
          return range.getBoundingClientRect();
        };
        const last = glyph(before.firstChild, before.firstChild.length - 1);
        const first = glyph(next.firstChild, 0);
        const full = before.getBoundingClientRect().right - last.right < 2 * last.width;
        if (full) return 'the row before the cut is full';
        // (+ 0: a gap of -0 is no gap)
        return { sameRow: Math.abs(first.top - last.top) < 1, gap: Math.round(first.left - last.right) + 0 };
      });
      if (seam !== 'the row before the cut is full') assert.deepEqual(seam, { sameRow: true, gap: 0 });
    });
    await inBothThemes(page, 'long-run-expanded');
  });
});

test('a long Markdown document, shown in full, draws its tables and code where its pieces meet', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const viewer = await openConversation(page, DOCUMENT_TITLE);
    const card = viewer.locator('.message-card', { hasText: 'Section 1 moves' });
    await card.getByRole('button', { name: 'Show full message', exact: true }).click();
    await expectVisible(card.getByRole('button', { name: 'Collapse long message', exact: true }));
    await toTheMiddle(card, 'card');
    await viewDrawn(page);
    const middle = (n) => card.getByRole('heading', { name: `Section ${n}`, exact: true });
    await expectVisible(middle(30).or(middle(31)).first());
    assert.equal(await overflowsSideways(card), false);
    await inBothThemes(page, 'long-document-expanded');
    await card.getByText(DOCUMENT_END).scrollIntoViewIfNeeded();
    await expectVisible(card.getByText(DOCUMENT_END));
  });
});

test('a long conversation is drawn where a far jump stops, in both themes', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const viewer = await openConversation(page, MANY_TITLE);
    await expectVisible(viewer.getByText('Finding 1', { exact: true }));
    // Every card mounted, so the end is the conversation's end.
    await eventually(async () => assert.equal(await viewer.locator('.message-card').count(), 1 + 2 * MANY_ROUNDS));
    const column = page.locator('.library-split-view .split-viewer');
    for (const share of [0.5, 1]) {
      await column.evaluate((element, at) => {
        element.scrollTop = at * (element.scrollHeight - element.clientHeight);
      }, share);
      await viewDrawn(page);
      await inBothThemes(page, `long-conversation-${share === 1 ? 'end' : 'middle'}`);
    }
    await expectVisible(viewer.getByText(`Finding ${MANY_ROUNDS}`, { exact: true }));
  });
});

// Opens a conversation and shows its one long message in full.
async function showInFull(page, title, hasText) {
  const viewer = await openConversation(page, title);
  const card = viewer.locator('.message-card', { hasText });
  await card.getByRole('button', { name: 'Show full message', exact: true }).click();
  await expectVisible(card.getByRole('button', { name: 'Collapse long message', exact: true }));
  return card;
}

const NOTHING = 'nothing copied yet';

// Selects in the card (`select` runs in the page with the card's element and
// `arg`), presses Ctrl+C and answers what the clipboard then holds.
async function copyOf(page, card, what, select, arg) {
  await page.evaluate((text) => navigator.clipboard.writeText(text), NOTHING);
  await card.evaluate(select, arg);
  // A piece out of sight is drawn once the selection holds it, as it would
  // be by the time a reader's hand reaches for the keys.
  await eventually(async () =>
    assert.ok(
      await page.evaluate(() => {
        const range = getSelection().getRangeAt(0);
        const shown = (node) => (node.nodeType === 1 ? node : node.parentElement).checkVisibility({ contentVisibilityAuto: true });
        return shown(range.startContainer) && shown(range.endContainer);
      }),
    ),
  );
  await page.keyboard.press('Control+C');
  return eventually(async () => {
    const text = await page.evaluate(() => navigator.clipboard.readText());
    assert.notEqual(text, NOTHING, `${what}: nothing was copied`);
    return text;
  });
}

// Selections, each run in the page with the card's element.
const wholeText = (element) => {
  const range = document.createRange();
  range.selectNodeContents(element.querySelector('.message-parts'));
  getSelection().removeAllRanges();
  getSelection().addRange(range);
};
const wholeCard = (element) => {
  getSelection().selectAllChildren(element);
};
// From `from` to `to` characters into the text of the pieces shown as they
// stand (a run: the message's first line, so these are places in its text).
const plainStretch = (element, { from, to }) => {
  const pieces = [...element.querySelectorAll('.markdown-piece.is-plain')];
  const point = (at) => {
    let left = at;
    for (const piece of pieces) {
      if (left <= piece.firstChild.length) return [piece.firstChild, left];
      left -= piece.firstChild.length;
    }
    throw new Error(`no place ${at}`);
  };
  getSelection().setBaseAndExtent(...point(from), ...point(to));
};
// From the start of a drawn heading to the end of the message.
const fromHeading = (element, name) => {
  const heading = [...element.querySelectorAll('h2')].find((h) => h.textContent === name);
  const parts = element.querySelector('.message-parts');
  getSelection().setBaseAndExtent(heading.firstChild, 0, parts, parts.childNodes.length);
};
// One drawn paragraph, whole.
const paragraph = (element, start) => {
  const found = [...element.querySelectorAll('.markdown-content p')].find((p) => p.textContent.startsWith(start));
  getSelection().selectAllChildren(found);
};

const RUNS = [
  { name: 'a run of A', title: LETTERS_TITLE, text: LETTERS, hasText: 'AAAAAAAA' },
  { name: 'a run of [', title: BRACKETS_TITLE, text: BRACKETS, hasText: '[[[[[[[[' },
  { name: 'a mixed run', title: MIXED_TITLE, text: MIXED, hasText: MIXED.slice(0, 20) },
  { name: 'a megabyte line of words', title: WORDS_TITLE, text: WORDS, hasText: 'alpha4 beta5' },
  { name: 'an Arabic run', title: ARABIC_TITLE, text: ARABIC, hasText: ARABIC.slice(0, 8) },
  { name: 'a line of cells', title: CELLS_TITLE, text: CELLS, hasText: 'value-1' },
];

test('copying a selection of a long text gives the text itself, with nothing added at the cuts', async (t) => {
  await withPage(env, t, { clipboard: true }, async ({ page }) => {
    for (const run of RUNS) {
      const card = await showInFull(page, run.title, run.hasText);
      const cases = [
        ['the whole text', wholeText, undefined, run.text],
        ['from inside one piece to inside a piece two further on', plainStretch, { from: 12_345, to: 34_567 }, run.text.slice(12_345, 34_567)],
        ['inside one piece', plainStretch, { from: 20_100, to: 20_900 }, run.text.slice(20_100, 20_900)],
      ];
      for (const [what, select, arg, expected] of cases) {
        const copied = await copyOf(page, card, `${run.name}, ${what}`, select, arg);
        assert.equal(copied.length, expected.length, `${run.name}, ${what}: ${copied.length} characters for ${expected.length}`);
        assert.ok(copied === expected, `${run.name}, ${what}: the copy is not the text`);
      }
      // The card whole: its header and button as the browser gives them, the text once, as it is.
      const copied = await copyOf(page, card, `${run.name}, the whole card`, wholeCard);
      assert.equal(copied.split(run.text).length, 2, `${run.name}, the whole card: the text is not in the copy once, whole`);
      assert.ok(copied.length - run.text.length < 200, `${run.name}, the whole card: ${copied.length - run.text.length} characters more`);
    }

    // A Markdown document: across pieces drawn and pieces not drawn yet, the
    // source; inside one drawn paragraph, the text as drawn.
    const card = await showInFull(page, HANDBOOK_TITLE, 'Section 1 moves');
    await expectVisible(card.getByRole('heading', { name: 'Section 2', exact: true }));
    const cases = [
      ['the whole text', wholeText, undefined, HANDBOOK],
      // (From the heading's first letter, past its marks.)
      ['from a drawn heading to the end', fromHeading, 'Section 2', HANDBOOK.slice(HANDBOOK.indexOf('## Section 2\n') + 3)],
    ];
    for (const [what, select, arg, expected] of cases) {
      const copied = await copyOf(page, card, `the handbook, ${what}`, select, arg);
      assert.equal(copied.length, expected.length, `the handbook, ${what}: ${copied.length} characters for ${expected.length}`);
      assert.ok(copied === expected, `the handbook, ${what}: the copy is not the text`);
    }
    const drawn = await copyOf(page, card, 'the handbook, one drawn paragraph', paragraph, 'Section 1 moves');
    assert.ok(drawn.startsWith('Section 1 moves the archive to the new layout; see shard-1 and the notes.'), drawn.slice(0, 100));
  });
});

// The JSON of a folded tool block, whole.
const wholeBlock = (element) => {
  const range = document.createRange();
  range.selectNodeContents(element.querySelector('.json-block'));
  getSelection().removeAllRanges();
  getSelection().addRange(range);
};

test('copying a long tool call or result gives what its block shows, with nothing added at the cuts', async (t) => {
  await env.app.invoke('update_ui_preferences', {
    preferences: { ...DEFAULT_PREFERENCES, display_fields: ['user', 'assistant', 'tool_call', 'tool_result'] },
  });
  try {
    const parts = (await viewOf(env.app, TOOLS_TITLE)).observation.messages.flatMap((message) => message.content);
    const blocks = [
      { name: 'the tool result', fold: 'details.tool-result', title: 'Tool result', value: parts.find((p) => p.type === 'tool_result').result },
      { name: 'the tool call', fold: 'details.tool-call', title: 'Tool call · Bash', value: parts.find((p) => p.type === 'tool_call').arguments },
    ];
    await withPage(env, t, { clipboard: true }, async ({ page }) => {
      const viewer = await openConversation(page, TOOLS_TITLE);
      for (const { name, fold: selector, title, value } of blocks) {
        const text = JSON.stringify(value, null, 2);
        const fold = viewer.locator(selector);
        await fold.getByText(title, { exact: true }).click();
        await expectVisible(fold.locator('.json-block'));
        const pieces = await fold.locator('.markdown-piece').count();
        assert.ok(pieces >= 4, `${name} is drawn in ${pieces} pieces`);
        if (name === 'the tool result') assert.deepEqual([text.length, pieces], [SERVER_LOG_BLOCK_CHARACTERS, 9]);
        t.diagnostic(`${name}: ${text.length} characters in ${pieces} pieces`);
        const cases = [
          ['the whole block', wholeBlock, undefined, text],
          ['from inside one piece to inside a piece two further on', plainStretch, { from: 4_321, to: 25_432 }, text.slice(4_321, 25_432)],
          ['from the middle of one piece into the next', plainStretch, { from: 5_000, to: 15_000 }, text.slice(5_000, 15_000)],
          ['inside one piece', plainStretch, { from: 12_100, to: 12_900 }, text.slice(12_100, 12_900)],
        ];
        for (const [what, select, arg, expected] of cases) {
          const copied = await copyOf(page, fold, `${name}, ${what}`, select, arg);
          assert.equal(copied.length, expected.length, `${name}, ${what}: ${copied.length} characters for ${expected.length}`);
          assert.ok(copied === expected, `${name}, ${what}: the copy is not what the block shows`);
        }
        // The fold whole: its title as the browser gives it, then the JSON once, as it is.
        const copied = await copyOf(page, fold, `${name}, the fold whole`, wholeCard);
        assert.ok(copied.startsWith(title), `${name}, the fold whole: ${JSON.stringify(copied.slice(0, 40))}`);
        assert.equal(copied.split(text).length, 2, `${name}, the fold whole: the JSON is not in the copy once, whole`);
        assert.ok(copied.length - text.length < 40, `${name}, the fold whole: ${copied.length - text.length} characters more`);
      }
      // The whole page, both blocks open: each block's JSON once, whole.
      const all = await copyOf(page, viewer, 'the whole page', () => getSelection().selectAllChildren(document.body));
      for (const { name, value } of blocks) {
        assert.equal(all.split(JSON.stringify(value, null, 2)).length, 2, `the whole page: ${name} is not in the copy once, whole`);
      }
    });
  } finally {
    await resetPreferences(env.app);
  }
});

// The card's height once it has held for `frames` frames in a row (pieces
// that come into view are laid out a frame or two later, those ahead of
// the reader one or two a frame).
const settledHeight = (card, frames = 10) =>
  card.evaluate(async (element, frames) => {
    let height = -1;
    for (let same = 0; same < frames; ) {
      await new Promise((done) => requestAnimationFrame(done));
      const now = element.getBoundingClientRect().height;
      same = now === height ? same + 1 : 0;
      height = now;
    }
    return height;
  }, frames);

test('a run of wide letters shown in full keeps its height as the view moves inside it', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const card = await showInFull(page, LETTERS_TITLE, 'AAAAAAAA');
    const first = await settledHeight(card);
    // Out of sight, a piece stands at an estimated height until it is laid
    // out: the estimate is the drawn height, near enough that the text
    // does not grow or shrink under the reader.
    for (const sixths of [3, 4, 5]) {
      await card.evaluate((element, share) => {
        const viewer = element.closest('.split-viewer');
        const top = viewer.scrollTop + element.getBoundingClientRect().top - viewer.getBoundingClientRect().top;
        viewer.scrollTop = top + share * element.getBoundingClientRect().height;
      }, sixths / 6);
      const height = await settledHeight(card);
      assert.ok(Math.abs(height - first) < first / 100, `at ${sixths}/6 the card is ${Math.round(height)} px high, ${Math.round(first)} px at first`);
    }
  });
});

// The rows of two pieces that meet: for each pair of pieces in view, the
// most the rows near the end of the first and the start of the second
// overlap by, in px; and whether the second goes on on the first one's last
// row (`shared`), or has no room there (`full`: the row reaches the edge,
// or leaves too little for the word the second piece starts with), and on
// the shared row the widest gap between characters side by side, in px.
const cutsInView = (card) =>
  card.evaluate((element) => {
    const box = element.closest('.split-viewer').getBoundingClientRect();
    const rows = (text, from, to) => {
      const range = document.createRange();
      range.setStart(text, from);
      range.setEnd(text, to);
      return [...range.getClientRects()].filter((rect) => rect.width > 0);
    };
    const glyph = (text, at) => rows(text, at, at + 1)[0] ?? { top: NaN, left: NaN, right: NaN, width: 0 };
    const pieces = [...element.querySelectorAll('.markdown-piece.is-plain')];
    const found = [];
    for (let i = 1; i < pieces.length; i += 1) {
      const [a, b] = [pieces[i - 1].firstChild, pieces[i].firstChild];
      const [top, bottom] = [pieces[i - 1].getBoundingClientRect(), pieces[i].getBoundingClientRect()];
      if (bottom.top > box.bottom || top.bottom < box.top) continue;
      let most = 0;
      for (const x of rows(a, Math.max(0, a.length - 400), a.length)) {
        for (const y of rows(b, 0, Math.min(400, b.length))) {
          const across = Math.min(x.right, y.right) - Math.max(x.left, y.left);
          const down = Math.min(x.bottom, y.bottom) - Math.max(x.top, y.top);
          if (across > 0.5 && down > 0.5) most = Math.max(most, down);
        }
      }
      // The characters of the last row before the cut and of the first row after it.
      const last = glyph(a, a.length - 1);
      const first = glyph(b, 0);
      const onRow = (text, from, to, row) => {
        const boxes = [];
        for (let at = from; at < to; at += 1) {
          const rect = glyph(text, at);
          if (Math.abs(rect.top - row.top) < 1 && rect.width > 0) boxes.push(rect);
        }
        return boxes;
      };
      const before = onRow(a, Math.max(0, a.length - 400), a.length, last);
      const after = onRow(b, 0, Math.min(400, b.length), first);
      const shared = Math.abs(first.top - last.top) < 1;
      let gap = 0;
      if (shared) {
        const all = [...before, ...after].sort((x, y) => x.left - y.left);
        for (let k = 1; k < all.length; k += 1) gap = Math.max(gap, all[k].left - all[k - 1].right);
      }
      const edges = pieces[i - 1].getBoundingClientRect();
      const used = before.reduce((sum, rect) => sum + rect.width, 0);
      const word = /^\S{1,200}(?=\s)/.exec(b.data)?.[0].length ?? 0;
      const wordWidth = rows(b, 0, word).reduce((sum, rect) => sum + rect.width, 0);
      const free = edges.width - used;
      const full = free < 2 * last.width || free < wordWidth;
      found.push({ cut: i, overlap: Math.round(most), shared, full, gap: Math.round(gap * 10) / 10 });
    }
    return found;
  });

test('the pieces of a long line are never drawn over each other, and go on on the same row, whatever its script', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const faults = [];
    for (const { title, hasText, name } of [
      { title: ARABIC_TITLE, hasText: ARABIC.slice(0, 8), name: 'arabic' },
      { title: NOTES_TITLE, hasText: NOTES.slice(0, 8), name: 'arabic notes' },
      { title: RUN_TITLE, hasText: 'xxxxxxxx', name: 'x' },
    ]) {
      const card = await showInFull(page, title, hasText);
      // Each cut in turn in the middle of the view, the last one first (the
      // pieces above it then still stand at their estimates).
      const pieces = await card.locator('.markdown-piece.is-plain').count();
      assert.ok(pieces > 2, `${name}: drawn in ${pieces} pieces`);
      const cuts = new Map();
      for (let cut = pieces - 1; cut >= 1; cut -= 1) {
        await toTheMiddle(card, cut);
        await viewDrawn(page);
        await eventually(async () => {
          const found = (await cutsInView(card)).find((seen) => seen.cut === cut);
          assert.ok(found, `${name}: cut ${cut} not in view`);
          cuts.set(cut, found);
        });
      }
      const all = [...cuts.values()];
      const over = all.filter(({ overlap }) => overlap > 0).map(({ cut, overlap }) => `cut ${cut}: ${overlap} px`);
      const apart = all.filter(({ shared, full }) => !shared && !full).map(({ cut }) => `cut ${cut}`);
      const gaps = all.filter(({ shared, gap }) => shared && gap > 1).map(({ cut, gap }) => `cut ${cut}: ${gap} px`);
      const sharedCount = all.filter(({ shared }) => shared).length;
      const fullCount = all.filter(({ full, shared }) => full && !shared).length;
      t.diagnostic(
        `${name}: ${cuts.size} cuts, ${sharedCount} on a shared row, ${fullCount} with no room, ${apart.length} on a row of their own with room (${apart.join(', ') || 'none'}); ` +
          `${over.length > 0 ? over.join(', ') : 'no overlap'}; widest gap on a shared row ${Math.max(0, ...all.filter(({ shared }) => shared).map(({ gap }) => gap))} px`,
      );
      if (over.length) faults.push(`${name}: rows of two pieces drawn over each other at ${over.join(', ')}`);
      if (apart.length) faults.push(`${name}: the next piece starts a row of its own at ${apart.join(', ')}`);
      if (gaps.length) faults.push(`${name}: a gap on the shared row at ${gaps.join(', ')}`);
      if (name === 'arabic' || name === 'arabic notes') {
        const picture = name.replace(' ', '-');
        await toTheMiddle(card, 'cut');
        await viewDrawn(page);
        await inBothThemes(page, `long-${picture}-run-cut`);
        // And close up, the rows on either side of the cut.
        const box = await card.evaluate((element) => {
          const pieces = [...element.querySelectorAll('.markdown-piece')];
          const rect = pieces[Math.floor(pieces.length / 2)].getBoundingClientRect();
          return { x: rect.left, y: rect.top - 90, width: rect.width, height: 180 };
        });
        for (const theme of THEMES) {
          await page.emulateMedia({ colorScheme: theme });
          await eventually(async () => assert.equal((await rootState(page)).theme, theme));
          fs.mkdirSync(SCREENSHOTS, { recursive: true });
          await page.screenshot({ path: path.join(SCREENSHOTS, `long-${picture}-run-cut-close-${theme}.png`), clip: box });
        }
        await page.emulateMedia({ colorScheme: 'light' });
      }
    }
    assert.deepEqual(faults, []);
  });
});

test('a long line keeps its height as it is read, in Arabic and in cells apart by tabs', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const grown = [];
    for (const { title, hasText, name } of [
      { title: ARABIC_TITLE, hasText: ARABIC.slice(0, 8), name: 'the Arabic run' },
      { title: CELLS_TITLE, hasText: 'value-1', name: 'the line of cells' },
    ]) {
      const card = await showInFull(page, title, hasText);
      const lineHeight = await card.evaluate((element) => parseFloat(getComputedStyle(element.querySelector('.markdown-piece')).lineHeight));
      const first = await settledHeight(card, 30);
      // Moved on through it, a sixth at a time, to its end: at no place has
      // it grown or shrunk by more than a couple of rows.
      const seen = [];
      for (let sixths = 1; sixths <= 6; sixths += 1) {
        await card.evaluate((element, share) => {
          const viewer = element.closest('.split-viewer');
          const top = viewer.scrollTop + element.getBoundingClientRect().top - viewer.getBoundingClientRect().top;
          viewer.scrollTop = top + share * element.getBoundingClientRect().height;
        }, sixths / 6);
        seen.push(await settledHeight(card, 30));
      }
      const off = Math.max(...seen.map((height) => Math.abs(height - first)));
      const figures = `${name}: ${Math.round(first)} px at first, then ${seen.map(Math.round).join(', ')} px`;
      t.diagnostic(figures);
      if (off > 2 * lineHeight) grown.push(figures);
    }
    assert.deepEqual(grown, []);
  });
});

// The pieces of the handbook's long table or long code block (found by
// their text: the table's head, the code's first words), in order: whether
// each is drawn yet, and the places of its table's first and last rows'
// cells (or its code's first and last rows).
const BLOCKS = {
  table: (piece) => piece.querySelector('th')?.textContent === 'Step' || piece.textContent.startsWith('| Step |'),
  code: (piece) => (piece.querySelector('pre code') ?? piece).textContent.replace(/^```js\n/, '').startsWith('const step'),
};

const blockPieces = (card, kind) =>
  card.evaluate((element, test) => {
    const belongs = new Function('piece', `return (${test})(piece)`);
    const rect = (node) => {
      const r = node.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    };
    return [...element.querySelectorAll('.markdown-piece')].filter(belongs).map((piece) => {
      const box = rect(piece);
      // Drawn (a piece waiting to be drawn has an estimated height only).
      const drawn = !piece.matches('.markdown-pending, .is-waiting');
      const rows = piece.querySelectorAll('tbody tr');
      const cells = (row) => [...row.children].map((cell) => rect(cell).left);
      const code = piece.querySelector('pre code')?.firstChild;
      const line = (at) => {
        const range = document.createRange();
        range.setStart(code, at);
        range.setEnd(code, at + 1);
        return rect(range);
      };
      return {
        index: Number(piece.dataset.piece ?? [...piece.parentElement.children].indexOf(piece)),
        drawn,
        box,
        firstCells: drawn && rows.length ? cells(rows[0]) : null,
        lastCells: drawn && rows.length ? cells(rows[rows.length - 1]) : null,
        firstLine: drawn && code ? line(0) : null,
        secondLine: drawn && code ? line(code.data.indexOf('\n') + 1) : null,
        lastLine: drawn && code ? line(code.data.trimEnd().length - 1) : null,
      };
    });
  }, BLOCKS[kind].toString());

// Scrolls the viewer until the middle of the block's pieces stays in the
// middle of the view (pieces coming into view are laid out a frame or two later).
async function toBlockMiddle(card, kind) {
  await eventually(async () => {
    const off = await card.evaluate(async (element, test) => {
      const belongs = new Function('piece', `return (${test})(piece)`);
      const viewer = element.closest('.split-viewer');
      const pieces = [...element.querySelectorAll('.markdown-piece')].filter(belongs);
      const by = () => {
        const top = pieces[0].getBoundingClientRect().top;
        const bottom = pieces.at(-1).getBoundingClientRect().bottom;
        return (top + bottom) / 2 - viewer.getBoundingClientRect().top - viewer.clientHeight / 2;
      };
      viewer.scrollTop += by();
      for (let i = 0; i < 3; i += 1) await new Promise((done) => requestAnimationFrame(done));
      return Math.abs(by());
    }, BLOCKS[kind].toString());
    assert.ok(off < 2, `the ${kind} was ${Math.round(off)} px away from the middle`);
  });
}

// Consecutive pieces both drawn.
const drawnPairs = (pieces) =>
  pieces.slice(0, -1).map((piece, i) => [piece, pieces[i + 1]]).filter(([a, b]) => a.drawn && b.drawn);

test('a table and a code block cut across pieces read as one block each', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const card = await showInFull(page, HANDBOOK_TITLE, 'Section 1 moves');
    const viewer = page.locator('.library-split-view .split-viewer');
    const inView = async (locator) => {
      const box = await viewer.boundingBox();
      const boxes = await Promise.all((await locator.all()).map((item) => item.boundingBox()));
      return boxes.filter((b) => b && b.y + b.height > box.y && b.y < box.y + box.height).length;
    };

    // The table: one head, at its top, and none in its middle; the rows of
    // its pieces meet with no room between them and line up by column.
    const head = card.getByRole('columnheader', { name: 'Owner of the step', exact: true });
    await head.first().scrollIntoViewIfNeeded();
    await viewDrawn(page);
    await eventually(async () => assert.equal(await inView(head), 1));
    await inBothThemes(page, 'long-document-cut-table-top');
    await toBlockMiddle(card, 'table');
    await viewDrawn(page);
    assert.equal(await inView(head), 0, 'a head row is drawn in the middle of the table');
    // (The pieces drawn so far: those nearest the view first, then on in order.)
    assert.equal(await head.count(), 1, 'the head is drawn, or read out, more than once');
    const tables = await blockPieces(card, 'table');
    assert.ok(tables.length > 10, `the table is in ${tables.length} pieces`);
    const tablePairs = drawnPairs(tables);
    assert.ok(tablePairs.length >= 1, 'no two pieces of the table drawn');
    for (const [before, after] of tablePairs) {
      assert.ok(Math.abs(after.box.top - before.box.bottom) < 1, `room of ${after.box.top - before.box.bottom} px between two pieces of the table`);
      assert.deepEqual(after.firstCells.map(Math.round), before.lastCells.map(Math.round), 'the columns of two pieces do not line up');
    }
    await inBothThemes(page, 'long-document-cut-table');

    // The code block: its lines run on across the cuts a line apart, and the
    // keyboard passes it with one Tab.
    await toBlockMiddle(card, 'code');
    await viewDrawn(page);
    const pieces = await blockPieces(card, 'code');
    assert.ok(pieces.length > 10, `the code is in ${pieces.length} pieces`);
    const codePairs = drawnPairs(pieces);
    assert.ok(codePairs.length >= 1, 'no two pieces of the code drawn');
    const lineHeight = codePairs[0][0].secondLine.top - codePairs[0][0].firstLine.top;
    for (const [before, after] of codePairs) {
      const step = after.firstLine.top - before.lastLine.top;
      assert.ok(Math.abs(step - lineHeight) < 1, `the lines across a cut are ${step} px apart, not ${lineHeight}`);
    }
    await inBothThemes(page, 'long-document-cut-code');
    const outOfCode = () =>
      card.evaluate((element, test) => {
        const belongs = new Function('piece', `return (${test})(piece)`);
        const active = document.activeElement;
        const code = [...element.querySelectorAll('.markdown-piece')].filter(belongs);
        return !code.some((piece) => piece.contains(active) || active.contains(piece));
      }, BLOCKS.code.toString());
    // Into the code block from the piece before it, then on.
    const entered = await card.evaluate((element, test) => {
      const belongs = new Function('piece', `return (${test})(piece)`);
      const first = [...element.querySelectorAll('.markdown-piece')].find((piece) => belongs(piece) && !piece.matches('.markdown-pending'));
      const stop = first.closest('[tabindex="0"]') ?? first.querySelector('[tabindex="0"]');
      stop.focus();
      return document.activeElement === stop;
    }, BLOCKS.code.toString());
    assert.ok(entered, 'the code block takes no focus');
    assert.equal(await outOfCode(), false);
    await page.keyboard.press('Tab');
    assert.equal(await outOfCode(), true, 'one Tab does not pass the code block');
  });
});

// What holds the focus: a link by its text, the cut code block, a button by its name.
const focused = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    if (active.matches('.cut-code')) return 'the code block';
    return active.textContent.trim();
  });

test('the keyboard reaches every link of a long message in order, past a tall code block, both ways', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const card = await showInFull(page, GUIDE_TITLE, 'Step 1 is told');
    const [before, after] = GUIDE_LINKS;
    const link = (i) => `guide ${i}`;
    const collapse = 'Collapse long message';
    const expected = [
      ...Array.from({ length: before }, (_, i) => link(i + 1)),
      'the code block',
      ...Array.from({ length: after }, (_, i) => link(before + i + 1)),
      collapse,
    ];
    const walk = (key, last) => keyWalk(page, key, last, expected.length, focused);
    await card.getByRole('link', { name: link(1), exact: true }).focus();
    const forward = await walk('Tab', collapse);
    const reached = forward.filter((stop) => stop.startsWith('guide ')).length;
    t.diagnostic(`Tab from the first link: ${reached} of ${before + after} links, then ${forward.at(-1)}`);
    assert.deepEqual(forward, expected, `Tab reached ${reached} of ${before + after} links`);
    // And back from the button, past the code block to the links before it.
    const backward = await walk('Shift+Tab', link(before));
    assert.deepEqual(backward, expected.slice(before - 1).reverse(), 'Shift+Tab goes back over them in order');
  });
});

test('a search hit deep in a long text opens scrolled to its word, marked', async (t) => {
  const rows = [
    { where: 'four fifths into a megabyte line', word: WORDS_HIT, title: WORDS_TITLE },
    { where: 'four fifths into a long Markdown document', word: HANDBOOK_HIT, title: HANDBOOK_TITLE },
    { where: 'near the end of a code block cut across pieces', word: CODE_HIT, title: HANDBOOK_TITLE },
  ];
  await withPage(env, t, async ({ page }) => {
    for (const { where, word, title } of rows) {
      await navItem(page, 'Search').click();
      await searchInput(page).fill(word);
      await searchList(page).getByRole('button', { name: 'View full conversation', exact: true }).click();
      const viewer = viewerColumn(page);
      await expectVisible(viewer.getByRole('heading', { name: title, exact: true }));
      // Marked and in sight, and still there after the pieces around it
      // have been laid out at their drawn heights (thirty frames in a row).
      await eventually(async () => assert.deepEqual(await hitMarks(page), [{ text: word, inSight: true }], where), 20_000);
      await eventually(async () => {
        const steady = await page.evaluate(async () => {
          for (let frame = 0; frame < 30; frame += 1) {
            await new Promise((done) => requestAnimationFrame(done));
            const range = [...CSS.highlights.get('search-hit')][0];
            const column = range.startContainer.parentElement.closest('.split-viewer');
            const header = column.querySelector('.viewer-header').getBoundingClientRect();
            const at = range.getBoundingClientRect();
            if (at.top < header.bottom || at.bottom > column.getBoundingClientRect().bottom) return false;
          }
          return true;
        });
        assert.ok(steady, `${where}: the word left the view`);
      }, 20_000);
      if (word === WORDS_HIT) await inBothThemes(page, 'search-hit-deep-in-a-long-line');
      if (word === HANDBOOK_HIT) await inBothThemes(page, 'search-hit-deep-in-a-long-document');
      await page.locator('.search-page').getByRole('button', { name: 'Clear search', exact: true }).click();
    }
  });
});
