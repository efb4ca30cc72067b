// Reading a conversation as a new user would: a search hit inside a long
// message (scrolled to its word), collapsing a long message read to its end, paging the list, a
// window too narrow for two columns, long titles, and the small marks of the
// search page (the copy button's width, the Codex icon in the dark theme).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, expectHidden, expectText, expectVisible, screenshot, startEnvironment, withPage } from './support/app.mjs';
import { addBulkSessions } from './support/home.mjs';
import { listColumn, messageCard, navItem, openConversation, row, searchInput, searchList, viewerColumn } from './support/ui.mjs';

// A conversation of six long answers, the last words of the fourth one found
// by search; each answer is far taller than a short window.
const READING_TITLE = 'Walk me through the reading notes of the harbour survey';
const DEEP_WORD = 'ocelot';
const DEEP_ANSWER = 7;
const READING_ID = '00000000-0000-4000-b000-000000000001';

function readingMessages() {
  const messages = [{ role: 'user', text: READING_TITLE }];
  for (let answer = 1; answer <= 6; answer += 1) {
    const paragraphs = [];
    for (let p = 1; p <= 24; p += 1) {
      paragraphs.push(`Paragraph ${p} of part ${answer}: the survey boat charted the harbour floor and logged every buoy twice.`);
    }
    if (messages.length === DEEP_ANSWER) paragraphs.push(`The last buoy carried an ${DEEP_WORD} painted on its side.`);
    messages.push({ role: 'assistant', text: paragraphs.join('\n\n') });
    if (answer < 6) messages.push({ role: 'user', text: `And part ${answer + 1}?` });
  }
  return messages;
}

function writeReadingSession(root) {
  const cwd = '/home/dev/harbour';
  const folder = path.join(root, '.claude/projects', cwd.replace(/[/.]/g, '-'));
  fs.mkdirSync(folder, { recursive: true });
  const start = Date.now() - 60_000;
  const lines = readingMessages().map((m, i) =>
    JSON.stringify({
      type: m.role,
      sessionId: READING_ID,
      uuid: `reading-m${i}`,
      cwd,
      timestamp: new Date(start + i * 1000).toISOString(),
      message: { role: m.role, content: m.role === 'user' ? m.text : [{ type: 'text', text: m.text }] },
    }),
  );
  fs.writeFileSync(path.join(folder, `${READING_ID}.jsonl`), `${lines.join('\n')}\n`);
}

let env;
let reading;
before(async () => {
  env = await startEnvironment();
  // Two more pages of the list, and the long conversation listed first.
  addBulkSessions(env.home.root, 40);
  writeReadingSession(env.home.root);
  await env.app.scanAll();
  const listed = await env.app.invoke('list_sessions', { query: { offset: 0, limit: 1 } });
  reading = await env.app.invoke('get_session_view', { sessionId: listed.items[0].session_id });
  assert.equal(reading.session.title, READING_TITLE);
});
after(async () => {
  await env?.stop();
});

/** Where a card's top stands: below the viewer's sticky header and above the column's bottom. */
const topPlace = (card) =>
  card.evaluate((element) => {
    const column = element.closest('.split-viewer').getBoundingClientRect();
    const header = element.closest('.split-viewer').querySelector('.viewer-header').getBoundingClientRect();
    const top = element.getBoundingClientRect().top;
    return { top, headerBottom: header.bottom, columnBottom: column.bottom, inSight: top >= header.bottom - 1 && top < column.bottom };
  });

const SHORT = { width: 1280, height: 600 };

test('a hit inside a long message opens it whole, its word marked below the header', async (t) => {
  const deep = reading.observation.messages[DEEP_ANSWER];
  await withPage(env, t, { viewport: SHORT }, async ({ page }) => {
    await navItem(page, 'Search').click();
    await searchInput(page).fill(DEEP_WORD);
    await searchList(page).getByRole('button', { name: 'View full conversation', exact: true }).click();
    const card = messageCard(page, deep.message_id);
    await expectVisible(card.getByRole('button', { name: 'Collapse long message', exact: true }));
    await expectVisible(card.getByText(new RegExp(`carried an ${DEEP_WORD}`)));
    // The word stands at the message's end, far below its top: the view goes
    // to the word. The scroll settles a moment after the view is drawn.
    await eventually(async () => {
      const place = await card.evaluate((element) => {
        const column = element.closest('.split-viewer');
        const header = column.querySelector('.viewer-header').getBoundingClientRect();
        const marks = [...(CSS.highlights.get('search-hit') ?? [])].filter((range) => element.contains(range.startContainer));
        const at = marks[0]?.getBoundingClientRect();
        return { marked: marks.map((range) => range.toString()), top: at?.top, headerBottom: header.bottom, columnBottom: column.getBoundingClientRect().bottom };
      });
      assert.deepEqual(place.marked, [DEEP_WORD]);
      assert.ok(place.top >= place.headerBottom && place.top < place.columnBottom, `the word at ${place.top}, header to ${place.headerBottom}`);
    });
  });
});

test('collapsing a long message read to its end keeps its top in sight', async (t) => {
  const answer = reading.observation.messages[3];
  await withPage(env, t, { viewport: SHORT }, async ({ page }) => {
    await openConversation(page, READING_TITLE);
    const card = messageCard(page, answer.message_id);
    // A card draws its content as it comes into sight.
    await card.scrollIntoViewIfNeeded();
    await card.getByRole('button', { name: 'Show full message', exact: true }).click();
    const collapse = card.getByRole('button', { name: 'Collapse long message', exact: true });
    // Read to its end: the button under the text is in sight, the top far above.
    await collapse.scrollIntoViewIfNeeded();
    const before = await topPlace(card);
    assert.ok(before.top < before.headerBottom - 200, `the card's top at ${before.top}`);
    await collapse.click();
    await expectVisible(card.getByRole('button', { name: 'Show full message', exact: true }));
    const place = await topPlace(card);
    assert.ok(place.inSight, `the card's top at ${place.top}, header to ${place.headerBottom}`);
  });
});

test('cards below the view are drawn before they are scrolled to', async (t) => {
  await withPage(env, t, { viewport: SHORT }, async ({ page }) => {
    await openConversation(page, READING_TITLE);
    // Every card whose top lies within a screen below the column's bottom.
    await eventually(async () => {
      const below = await page.locator('.library-split-view .split-viewer').evaluate((column) => {
        const bottom = column.getBoundingClientRect().bottom;
        return [...column.querySelectorAll('.message-card')]
          .filter((card) => {
            const top = card.getBoundingClientRect().top;
            return top > bottom && top < bottom + 600;
          })
          .map((card) => card.classList.contains('is-pending'));
      });
      assert.ok(below.length > 0, 'no card below the view');
      assert.deepEqual(below, below.map(() => false));
    });
  });
});

test('Next and Previous show the new page from its top', async (t) => {
  await withPage(env, t, { viewport: SHORT }, async ({ page }) => {
    const list = listColumn(page);
    await expectVisible(list.getByText('1 / 3', { exact: true }));
    const scrollTop = () => list.evaluate((element) => element.scrollTop);
    const toBottom = () => list.evaluate((element) => element.scrollTo({ top: element.scrollHeight }));
    for (const [button, pageText] of [
      ['Next', '2 / 3'],
      ['Previous', '1 / 3'],
    ]) {
      await toBottom();
      assert.ok((await scrollTop()) > 300);
      await list.getByRole('button', { name: button, exact: true }).click();
      await expectVisible(list.getByText(pageText, { exact: true }));
      await eventually(async () => assert.equal(await scrollTop(), 0));
    }
  });
});

const LANGUAGES = [
  { locale: 'en-US', name: 'en', back: 'Back to the list' },
  { locale: 'zh-CN', name: 'zh-CN', back: '返回列表' },
];

for (const language of LANGUAGES) {
  test(`at 760 px a conversation takes the list's place, and the keyboard goes back (${language.name})`, async (t) => {
    await withPage(env, t, { locale: language.locale, viewport: { width: 760, height: 700 } }, async ({ page }) => {
      // Names differ by language: the columns are found by their places.
      const list = page.locator('.library-split-view .split-list');
      const viewer = page.locator('.library-split-view .split-viewer');
      await expectVisible(list);
      assert.equal(await viewer.isVisible(), false);
      const opened = row(list, READING_TITLE);
      await opened.focus();
      await page.keyboard.press('Enter');
      await expectVisible(viewer.getByRole('heading', { name: READING_TITLE, exact: true }));
      assert.equal(await list.isVisible(), false);
      const back = viewer.getByRole('button', { name: language.back, exact: true });
      await expectVisible(back);
      // The focus moved to the way back, since the row it was on is hidden.
      await eventually(async () => assert.equal(await back.evaluate((e) => e === document.activeElement), true));
      await screenshot(page, `narrow-viewer-${language.name}`);

      await page.keyboard.press('Enter');
      await expectVisible(list);
      await expectHidden(viewer);
      await eventually(async () => assert.equal(await opened.evaluate((e) => e === document.activeElement), true));

      // Tab and Enter reach the back button too.
      await page.keyboard.press('Enter');
      await expectVisible(back);
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await expectVisible(list);
    });
  });
}

test('at 760 px a search hit opens in place of the results, and back', async (t) => {
  await withPage(env, t, { viewport: { width: 760, height: 700 } }, async ({ page }) => {
    await navItem(page, 'Search').click();
    await searchInput(page).fill(DEEP_WORD);
    const results = searchList(page);
    await results.getByRole('button', { name: 'View full conversation', exact: true }).click();
    const viewer = page.locator('.search-page .split-viewer');
    await expectVisible(viewer.getByRole('heading', { name: READING_TITLE, exact: true }));
    assert.equal(await results.isVisible(), false);
    await viewer.getByRole('button', { name: 'Back to the list', exact: true }).click();
    await expectVisible(results);
    assert.equal(await searchInput(page).inputValue(), DEEP_WORD);
  });
});

test('titles cut short show their whole text as a tooltip', async (t) => {
  await withPage(env, t, { viewport: { width: 1024, height: 700 } }, async ({ page }) => {
    const viewer = await openConversation(page, READING_TITLE);
    const heading = viewer.getByRole('heading', { name: READING_TITLE, exact: true });
    assert.equal(await heading.getAttribute('title'), READING_TITLE);
    const cut = await heading.evaluate((e) => e.scrollWidth > e.clientWidth);
    assert.ok(cut, 'the title is not cut at this width: pick a longer one');
    const rowTitle = row(listColumn(page), READING_TITLE).locator('strong');
    assert.equal(await rowTitle.getAttribute('title'), READING_TITLE);
  });
});

test('Copied keeps the copy button as wide as before, so its neighbours stay', async (t) => {
  await withPage(env, t, { clipboard: true }, async ({ page }) => {
    await navItem(page, 'Search').click();
    await searchInput(page).fill(DEEP_WORD);
    const results = searchList(page);
    const copy = results.getByRole('button', { name: 'Copy message', exact: true }).first();
    const next = results.getByRole('button', { name: 'Export message', exact: true }).first();
    await expectVisible(copy);
    const before = { copy: await copy.boundingBox(), next: await next.boundingBox() };
    await copy.click();
    const copied = results.getByRole('button', { name: 'Copied', exact: true }).first();
    await expectVisible(copied);
    await expectText(copied, 'Copied');
    const during = { copy: await copied.boundingBox(), next: await next.boundingBox() };
    assert.equal(during.copy.width, before.copy.width);
    assert.equal(during.next.x, before.next.x);
  });
});

test('the Codex icon keeps its colour in the dark theme, its light and dark swapped', async (t) => {
  await withPage(env, t, { colorScheme: 'dark' }, async ({ page }) => {
    const icon = page.locator('.agent-icon.invert-on-dark img').first();
    await expectVisible(icon);
    await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark'));
    // The tile's colour as drawn: the image through the filter the page gives it.
    const colours = await icon.evaluate(async (img) => {
      await img.decode();
      const hueOf = (filter) => {
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const context = canvas.getContext('2d');
        context.filter = filter;
        context.drawImage(img, 0, 0);
        // A pixel near the corner: the tile, away from the letters.
        const [r, g, b] = context.getImageData(Math.floor(canvas.width * 0.12), Math.floor(canvas.height * 0.5), 1, 1).data;
        const max = Math.max(r, g, b);
        const min = Math.min(r, g, b);
        let hue = 0;
        if (max !== min) {
          if (max === r) hue = (60 * ((g - b) / (max - min)) + 360) % 360;
          else if (max === g) hue = 60 * ((b - r) / (max - min)) + 120;
          else hue = 60 * ((r - g) / (max - min)) + 240;
        }
        return { hue, lightness: (max + min) / 2 };
      };
      return { own: hueOf('none'), shown: hueOf(getComputedStyle(img).filter) };
    });
    const apart = Math.abs(colours.own.hue - colours.shown.hue);
    assert.ok(Math.min(apart, 360 - apart) < 30, `hue ${colours.own.hue} drawn as ${colours.shown.hue}`);
    assert.ok(colours.shown.lightness > colours.own.lightness, 'the dark tile is not drawn light');
  });
});

// What in the viewer header is cut, broken mid-figure or wrapped: the meta
// line on one line, the export buttons in one row, no text of the header
// wider than its box (the title and the folder are cut on purpose, with
// their whole text as a tooltip).
const headerFaults = (page) =>
  page.locator('.library-split-view .viewer-header').evaluate((header) => {
    const faults = [];
    const lineOf = (element) => parseFloat(getComputedStyle(element).lineHeight) || parseFloat(getComputedStyle(element).fontSize) * 1.5;
    const meta = header.querySelector('.viewer-meta');
    if (meta.getBoundingClientRect().height > lineOf(meta) * 1.5) faults.push('the meta line wraps');
    if (meta.scrollWidth > meta.clientWidth + 1) faults.push('the meta line runs out of the header');
    for (const element of header.querySelectorAll('.viewer-meta > *, .status-chip, button')) {
      if (element.matches('.viewer-folder')) continue;
      if (element.scrollWidth > element.clientWidth + 1) faults.push(`"${element.textContent}" is cut`);
      const rects = [...element.getClientRects()];
      if (rects.length > 1 || element.getBoundingClientRect().height > lineOf(element) * 2.2) faults.push(`"${element.textContent}" wraps`);
    }
    const buttons = [...header.querySelectorAll('.viewer-controls .secondary-button')].map((b) => b.getBoundingClientRect().top);
    if (new Set(buttons.map(Math.round)).size > 1) faults.push('the export buttons take two rows');
    const box = header.getBoundingClientRect();
    for (const element of header.querySelectorAll('*')) {
      const at = element.getBoundingClientRect();
      if (at.width > 0 && (at.right > box.right + 1 || at.left < box.left - 1)) faults.push(`${element.className || element.tagName} sticks out`);
    }
    return { faults: [...new Set(faults)], height: box.height };
  });

for (const language of LANGUAGES) {
  test(`the viewer header keeps its meta line and buttons in rows at every width (${language.name})`, async (t) => {
    const s = env.home.byKey['claude-tools'];
    await withPage(env, t, { locale: language.locale, viewport: { width: 1280, height: 700 } }, async ({ page }) => {
      await row(page.locator('.library-split-view .split-list'), s.title).click();
      await expectVisible(page.locator('.library-split-view .viewer-title'));
      const found = [];
      for (const width of [1920, 1440, 1280, 1152, 1024, 981, 980, 900, 840, 800, 761]) {
        await page.setViewportSize({ width, height: 700 });
        const { faults, height } = await eventually(() => headerFaults(page));
        // A title row, the meta line and at most two rows of controls.
        if (height > 175) faults.push(`${Math.round(height)} px tall`);
        for (const fault of faults) found.push(`${width}: ${fault}`);
        if (width === 1024 || width === 800) await screenshot(page, `viewer-header-${width}-${language.name}`);
      }
      assert.deepEqual(found, []);
    });
  });
}
