// The search page: sending after a pause, short terms, highlights, more
// results, copying, and opening a hit in the viewer.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, expectCount, expectText, expectVisible, screenshot, startEnvironment, withPage } from './support/app.mjs';
import { DEEP_HIT_WORD, MANY_HITS_WORD, SINGLE_HIT_WORD, TWO_CHARACTER_TERM } from './support/home.mjs';
import { DEFAULT_PREFERENCES, resetPreferences } from './support/library.mjs';
import {
  area,
  hitMarks,
  messageCard,
  navItem,
  rootState,
  searchInput,
  searchList,
  setDisplayField,
  viewerColumn,
} from './support/ui.mjs';

let env;
let manyHits;
before(async () => {
  env = await startEnvironment();
  // How many messages hold the word, as the back end counts them.
  manyHits = (await env.app.invoke('search_sessions', { query: { text: MANY_HITS_WORD, offset: 0, limit: 1 } })).total;
});
after(async () => {
  await env?.stop();
});

const QUIET = 400; // longer than the pause before a search is sent
const HINT = 'Enter at least two characters in each keyword';
const resultCount = (n) => `${n} relevant result${n === 1 ? '' : 's'}`;
const searches = (watch) => watch.invoked('search_sessions').map((c) => c.args.query);
const openButtons = (page) => searchList(page).getByRole('button', { name: 'View full conversation', exact: true });

async function searchPage(page) {
  await navItem(page, 'Search').click();
  const input = searchInput(page);
  await expectVisible(input);
  // The input takes the focus when the page is shown.
  await eventually(async () => assert.equal(await input.evaluate((e) => e === document.activeElement), true));
  return input;
}

/** Records the time of every key press from now on. */
const recordKeys = (page) =>
  page.evaluate(() => {
    window.__quendrelKeys = [];
    document.addEventListener('keydown', (event) => window.__quendrelKeys.push(event.timeStamp), true);
  });

test('one letter sends nothing; fast typing sends one search after the pause', async (t) => {
  assert.ok(manyHits > 40);
  await withPage(env, t, async ({ page, watch }) => {
    await searchPage(page);
    await page.keyboard.type(MANY_HITS_WORD[0]);
    await expectVisible(page.getByText(HINT, { exact: true }));
    await page.waitForTimeout(QUIET);
    assert.deepEqual(searches(watch), []);

    await recordKeys(page);
    await page.keyboard.type(MANY_HITS_WORD.slice(1));
    await expectVisible(page.getByText(resultCount(manyHits), { exact: true }));
    await page.waitForTimeout(QUIET);
    // Every key came well within the pause of the one before (a busy machine
    // may stretch a gap; each such gap may send one search of its own).
    const keys = await page.evaluate(() => window.__quendrelKeys);
    const gaps = keys.slice(1).map((at, i) => at - keys[i]);
    const sent = searches(watch);
    assert.ok(sent.length >= 1 + gaps.filter((gap) => gap > 150).length, `${sent.length} searches, gaps ${gaps}`);
    assert.ok(sent.length <= 1 + gaps.filter((gap) => gap > 90).length, `${sent.length} searches, gaps ${gaps}`);
    assert.deepEqual(sent.at(-1), { text: MANY_HITS_WORD, offset: 0, limit: 40 });
  });
});

test('two-character terms are searched; a trailing blank keeps the results and sends nothing', async (t) => {
  const s = env.home.byKey['two-characters'];
  await withPage(env, t, async ({ page, watch }) => {
    await searchPage(page);
    await page.keyboard.type(TWO_CHARACTER_TERM);
    await expectVisible(page.getByText(resultCount(1), { exact: true }));
    const list = searchList(page);
    await expectVisible(list.getByText(s.title, { exact: true }));
    await expectText(list.locator('mark').first(), TWO_CHARACTER_TERM);

    await page.keyboard.type(' ');
    await page.waitForTimeout(QUIET);
    await expectVisible(list.getByText(s.title, { exact: true }));
    assert.equal(searches(watch).length, 1);

    // A second word of one letter makes the query too short to send.
    await page.keyboard.type('s');
    await expectVisible(page.getByText(HINT, { exact: true }));
    await page.waitForTimeout(QUIET);
    assert.deepEqual(searches(watch), [{ text: TWO_CHARACTER_TERM, offset: 0, limit: 40 }]);

    await page.getByRole('button', { name: 'Clear search', exact: true }).click();
    assert.equal(await searchInput(page).inputValue(), '');
    await expectCount(openButtons(page), 0);
  });
});

test('hits mark the words; Show more results appends the next page', async (t) => {
  await withPage(env, t, async ({ page, watch }) => {
    await searchPage(page);
    await page.keyboard.type(MANY_HITS_WORD.toUpperCase());
    await expectVisible(page.getByText(resultCount(manyHits), { exact: true }));
    await expectCount(openButtons(page), 40);
    const marks = await searchList(page).locator('mark').allTextContents();
    assert.ok(marks.length >= 40);
    for (const mark of marks) assert.equal(mark.toLowerCase(), MANY_HITS_WORD);

    await searchList(page).getByRole('button', { name: 'Show more results', exact: true }).click();
    await expectCount(openButtons(page), manyHits);
    await expectCount(searchList(page).getByRole('button', { name: 'Show more results' }), 0);
    assert.deepEqual(searches(watch).at(-1), { text: MANY_HITS_WORD.toUpperCase(), offset: 40, limit: 40 });
  });
});

test('a word inside a longer word of the query marks the longer one whole', async (t) => {
  const part = MANY_HITS_WORD.slice(0, 3);
  await withPage(env, t, async ({ page }) => {
    await searchPage(page);
    await page.keyboard.type(`${part} ${MANY_HITS_WORD}`);
    await expectVisible(page.getByText(resultCount(manyHits), { exact: true }));
    // The first hits are drawn at once, the rest of the page between frames.
    await expectCount(openButtons(page), 40);
    const marks = await searchList(page).locator('mark').allTextContents();
    assert.ok(marks.length >= 40);
    for (const mark of marks) assert.equal(mark.toLowerCase(), MANY_HITS_WORD);
  });
});

test('copying a message and a question with its answer', async (t) => {
  const s = env.home.byKey.quokka;
  const [question, answer] = s.messages.map((m) => m.text);
  await withPage(env, t, { clipboard: true }, async ({ page }) => {
    await searchPage(page);
    await page.keyboard.type(SINGLE_HIT_WORD);
    await expectVisible(page.getByText(resultCount(2), { exact: true }));
    const list = searchList(page);
    // Only the answer has a question, so only it offers the pair.
    await expectCount(list.getByRole('button', { name: 'Copy Q&A', exact: true }), 1);
    await expectVisible(list.getByText('My question', { exact: true }));
    await expectVisible(list.getByText('AI answer', { exact: true }));
    await expectVisible(list.getByText('My message', { exact: true }));

    await list.getByRole('button', { name: 'Copy Q&A', exact: true }).click();
    await expectVisible(list.getByRole('button', { name: 'Copied', exact: true }));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `My question\n${question}\n\nAI answer\n${answer}`);

    // Copying a message: the other hits keep their button, so each is one press away.
    const messages = list.getByRole('button', { name: 'Copy message', exact: true });
    await expectCount(messages, 2);
    const bodies = [];
    let last = await page.evaluate(() => navigator.clipboard.readText());
    for (let i = 0; i < 2; i += 1) {
      await messages.first().click();
      last = await eventually(async () => {
        const copied = await page.evaluate(() => navigator.clipboard.readText());
        assert.notEqual(copied, last, 'nothing new was copied');
        return copied;
      });
      bodies.push(last);
    }
    // The last mark goes away by itself.
    await expectCount(list.getByRole('button', { name: 'Copied', exact: true }), 0, 4_000);
    assert.deepEqual(bodies.sort(), [answer, question].sort());
  });
});

test('a hit opens its conversation in the viewer, scrolled to the marked message', async (t) => {
  const s = env.home.byKey['many-messages'];
  await withPage(env, t, async ({ page }) => {
    await searchPage(page);
    const answered = page.waitForResponse((r) => r.url().endsWith('/invoke/search_sessions'));
    await page.keyboard.type(DEEP_HIT_WORD);
    const hit = (await (await answered).json()).items[0];
    await expectVisible(page.getByText(resultCount(1), { exact: true }));

    await openButtons(page).click();
    const viewer = viewerColumn(page);
    await expectVisible(viewer.getByRole('heading', { name: s.title, exact: true }));
    const card = messageCard(page, hit.message_id);
    await expectVisible(card.getByText(new RegExp(`The ${DEEP_HIT_WORD} step comes last`)));

    // Scrolled into the viewer's visible part, and drawn apart from the other cards.
    await eventually(async () => {
      const inView = await card.evaluate((element) => {
        let box = element.parentElement;
        while (box && !(box.scrollHeight > box.clientHeight && /(auto|scroll)/.test(getComputedStyle(box).overflowY))) {
          box = box.parentElement;
        }
        const outer = (box ?? document.documentElement).getBoundingClientRect();
        const inner = element.getBoundingClientRect();
        return inner.top >= outer.top - 1 && inner.top < outer.bottom && (box?.scrollTop ?? window.scrollY) > 0;
      });
      assert.equal(inView, true, 'the hit is not scrolled into view');
    });
    const background = (locator) => locator.evaluate((e) => getComputedStyle(e).backgroundColor);
    const otherAnswer = viewer.locator('[id^="message-"]').nth(1);
    assert.notEqual(await background(card), await background(otherAnswer));
  });
});

// A hit in a kind of message the display fields hide: the viewer says so in
// its header and offers to show that kind; shown, the card has the word
// marked and in sight.
const HIDDEN_NOTE = {
  en: (field) => `This hit is in a message the display fields hide: "${field}" is not selected.`,
  zh: (field) => `这条搜索结果所在的消息已被显示字段隐藏：未选择“${field}”。`,
};
const SHOW_BUTTON = { en: (field) => `Show "${field}"`, zh: (field) => `显示“${field}”` };

const showFields = (fields) =>
  env.app.invoke('update_ui_preferences', { preferences: { ...DEFAULT_PREFERENCES, display_fields: fields } });

// Types the word and answers the hits as the back end sent them.
async function searchFor(page, word) {
  const answered = page.waitForResponse((r) => r.url().endsWith('/invoke/search_sessions'));
  await page.keyboard.type(word);
  return (await (await answered).json()).items;
}

test('a hit in a message the display fields hide says so and shows it on a press', async (t) => {
  const deep = env.home.byKey['many-messages'];
  const quokka = env.home.byKey.quokka;
  const note = (page, field) => viewerColumn(page).getByText(HIDDEN_NOTE.en(field), { exact: true });
  try {
    // An AI reply with "AI replies" unticked: no card at all. Shown from the
    // keyboard, the focus goes on to the card.
    await showFields(['user']);
    await withPage(env, t, async ({ page }) => {
      await searchPage(page);
      const [hit] = await searchFor(page, DEEP_HIT_WORD);
      await openButtons(page).click();
      const viewer = viewerColumn(page);
      await expectVisible(viewer.getByRole('heading', { name: deep.title, exact: true }));
      await expectVisible(note(page, 'AI replies'));
      assert.deepEqual(await hitMarks(page), []);
      for (const theme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: theme });
        await eventually(async () => assert.equal((await rootState(page)).theme, theme));
        await screenshot(page, `search-hit-hidden-${theme}`);
      }
      // From the hit's button, Tab reaches the note's button in a few steps.
      const show = viewer.getByRole('button', { name: SHOW_BUTTON.en('AI replies'), exact: true });
      for (let tabs = 0; tabs < 12 && !(await show.evaluate((e) => e === document.activeElement)); tabs += 1) {
        await page.keyboard.press('Tab');
      }
      assert.ok(await show.evaluate((e) => e === document.activeElement), 'Tab never reached the note\'s button');
      await page.keyboard.press('Enter');
      await eventually(async () => assert.deepEqual(await hitMarks(page), [{ text: DEEP_HIT_WORD, inSight: true }]));
      await expectCount(note(page, 'AI replies'), 0);
      assert.equal(await page.evaluate(() => document.activeElement.id), `message-${hit.message_id}`);
      await screenshot(page, 'search-hit-hidden-shown-dark');
      await eventually(async () =>
        assert.deepEqual((await env.app.invoke('get_ui_preferences')).display_fields, ['user', 'assistant']),
      );
      // Hidden again from the display fields, the note is back.
      await setDisplayField(page, viewer, 'AI replies', false);
      await expectVisible(note(page, 'AI replies'));
      await expectCount(messageCard(page, hit.message_id), 0);
      // Shown again from the display fields: the note goes, the word is marked in sight.
      await setDisplayField(page, viewer, 'AI replies', true);
      await expectCount(note(page, 'AI replies'), 0);
      await eventually(async () => assert.deepEqual(await hitMarks(page), [{ text: DEEP_HIT_WORD, inSight: true }]));
    });

    // A user message with "User messages" unticked: its card stays for its
    // evidence, with no text. Going to the other hit and back.
    await showFields(['assistant', 'evidence']);
    await withPage(env, t, async ({ page }) => {
      await searchPage(page);
      const hits = await searchFor(page, SINGLE_HIT_WORD);
      const mine = hits.findIndex((hit) => hit.role === 'user');
      const answer = hits.findIndex((hit) => hit.role === 'assistant');
      const viewer = viewerColumn(page);
      await openButtons(page).nth(mine).click();
      await expectVisible(viewer.getByRole('heading', { name: quokka.title, exact: true }));
      await expectVisible(note(page, 'User messages'));
      await expectVisible(messageCard(page, hits[mine].message_id));
      assert.deepEqual(await hitMarks(page), []);
      await openButtons(page).nth(answer).click();
      await eventually(async () => assert.deepEqual(await hitMarks(page), [{ text: SINGLE_HIT_WORD, inSight: true }]));
      await expectCount(note(page, 'User messages'), 0);
      await openButtons(page).nth(mine).click();
      await expectVisible(note(page, 'User messages'));
      await viewer.getByRole('button', { name: SHOW_BUTTON.en('User messages'), exact: true }).click();
      await eventually(async () => assert.deepEqual(await hitMarks(page), [{ text: SINGLE_HIT_WORD, inSight: true }]));
      assert.match(await messageCard(page, hits[mine].message_id).innerText(), new RegExp(`Where do ${SINGLE_HIT_WORD}s live`));
      await expectCount(note(page, 'User messages'), 0);
    });

    // In Chinese.
    await showFields(['user']);
    await withPage(env, t, { locale: 'zh-CN' }, async ({ page }) => {
      await page.getByRole('navigation', { name: '主导航', exact: true }).getByRole('button', { name: '搜索', exact: true }).click();
      await page.getByRole('searchbox', { name: '搜索对话历史', exact: true }).fill(DEEP_HIT_WORD);
      await area(page, '搜索对话历史').getByRole('button', { name: '查看完整对话', exact: true }).click();
      const viewer = area(page, '对话查看器');
      await expectVisible(viewer.getByText(HIDDEN_NOTE.zh('AI 回复'), { exact: true }));
      const button = viewer.getByRole('button', { name: SHOW_BUTTON.zh('AI 回复'), exact: true });
      await expectVisible(button);
      for (const theme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: theme });
        await eventually(async () => assert.equal((await rootState(page)).theme, theme));
        await screenshot(page, `search-hit-hidden-zh-CN-${theme}`);
      }
      await button.click();
      await eventually(async () => assert.deepEqual(await hitMarks(page), [{ text: DEEP_HIT_WORD, inSight: true }]));
    });
  } finally {
    await resetPreferences(env.app);
  }
});

// Where the first character of each snippet of a hit card is drawn, for
// every card holding a question and its answer.
const snippetStarts = (page) =>
  page
    .locator('.hit-details')
    .evaluateAll((all) =>
      all
        .filter((details) => details.querySelectorAll('.hit-text').length === 2)
        .map((details) =>
          [...details.querySelectorAll('.hit-text')].map((text) => {
            const first = document.createTreeWalker(text, NodeFilter.SHOW_TEXT).nextNode();
            const range = document.createRange();
            range.setStart(first, 0);
            range.setEnd(first, 1);
            return range.getBoundingClientRect().left;
          }),
        ),
    );

for (const locale of ['en-US', 'zh-CN']) {
  test(`a hit's question and answer start at the same place in ${locale}, at every width`, async (t) => {
    await withPage(env, t, { locale }, async ({ page }) => {
      // Search is the first entry of the navigation in either language.
      await page.getByRole('navigation').first().getByRole('button').first().click();
      await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'INPUT'));
      await page.keyboard.type(MANY_HITS_WORD);
      await expectVisible(page.locator('mark'));
      const faults = [];
      for (const width of [1280, 900, 700]) {
        await page.setViewportSize({ width, height: 800 });
        const cards = await eventually(async () => {
          const found = await snippetStarts(page);
          assert.ok(found.length > 0, 'no hit holds a question and its answer');
          return found;
        });
        const apart = Math.max(...cards.map(([question, answer]) => Math.abs(question - answer)));
        t.diagnostic(`${width} px: ${cards.length} cards, the snippets start up to ${apart.toFixed(1)} px apart (${cards[0].map((x) => x.toFixed(1)).join(' and ')})`);
        if (apart > 1) faults.push(`${width} px: ${apart.toFixed(1)} px apart`);
        await page.locator('.hit-details', { has: page.locator('.hit-block + .hit-block') }).first().scrollIntoViewIfNeeded();
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        await screenshot(page, `search-snippets-${locale}-${width}`);
      }
      assert.deepEqual(faults, []);
    });
  });
}
