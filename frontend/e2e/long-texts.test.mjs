// Long texts in the viewer, for a person to look over in both themes: a run
// of one character without blanks and a long Markdown document shown in
// full, where their pieces meet, and a long conversation after a far jump.
// Each picture is taken once the text in view is drawn; the checks are that
// the whole text is there, in one column that wraps, with nothing blank in
// view.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, expectVisible, screenshot, startEnvironment, withPage } from './support/app.mjs';
import { openConversation, rootState } from './support/ui.mjs';

const RUN_TITLE = 'Paste the padding run';
const RUN = 'x'.repeat(60_000);
const RUN_END = 'End of the padding run.';
const DOCUMENT_TITLE = 'Write the long design document';
const DOCUMENT_END = 'End of the design document.';
const MANY_TITLE = 'Walk through the long review';
const MANY_ROUNDS = 300;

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

let env;
before(async () => {
  env = await startEnvironment({ scan: false });
  writeLongTranscripts(env.home.root);
  await env.app.scanAll();
});
after(async () => {
  await env?.stop();
});

const THEMES = ['light', 'dark'];

async function inBothThemes(page, name) {
  for (const theme of THEMES) {
    await page.emulateMedia({ colorScheme: theme });
    await eventually(async () => assert.equal((await rootState(page)).theme, theme));
    await screenshot(page, `${name}-${theme}`);
  }
}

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
// middle pieces of its text, stays in the middle of the view: pieces that
// come into view are laid out at their real heights a frame or two later,
// which moves what was scrolled to.
async function toTheMiddle(card, what) {
  await eventually(async () => {
    const off = await card.evaluate(async (element, mark) => {
      const viewer = element.closest('.split-viewer');
      const at = () => {
        if (mark === 'card') {
          const box = element.getBoundingClientRect();
          return box.top + box.height / 2;
        }
        const pieces = [...element.querySelectorAll('.markdown-piece')];
        return pieces[Math.floor(pieces.length / 2)].getBoundingClientRect().top;
      };
      const by = () => at() - viewer.getBoundingClientRect().top - viewer.clientHeight / 2;
      viewer.scrollTop += by();
      // What came into view is laid out a frame or two later.
      for (let i = 0; i < 3; i += 1) await new Promise((done) => requestAnimationFrame(done));
      return Math.abs(by());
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
