// Favourites: the viewer's star, the sidebar entry and the favourites page.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';

import {
  eventually,
  expectCount,
  expectHidden,
  expectVisible,
  holdAnswers,
  holdCommand,
  startEnvironment,
  withPage,
} from './support/app.mjs';
import { GENERATED_SESSION_COUNT, SINGLE_HIT_WORD } from './support/home.mjs';
import { allSessions, sessionTitled } from './support/library.mjs';
import {
  focusedElement,
  listColumn,
  navItem,
  openConversation,
  row,
  searchInput,
  searchList,
  viewerColumn,
} from './support/ui.mjs';

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.stop();
});
afterEach(async () => {
  for (const s of await allSessions(env.app)) {
    if (s.is_favorite) await env.app.invoke('set_session_favorite', { sessionId: s.session_id, isFavorite: false });
  }
});

const star = (page, name) => viewerColumn(page).getByRole('button', { name, exact: true });

test('a favourite shows on the favourites page; removing the last one returns to the library', async (t) => {
  const s = env.home.byKey.quokka;
  const summary = await sessionTitled(env.app, s.title);
  await withPage(env, t, async ({ page, watch }) => {
    await expectVisible(listColumn(page).getByText(`${GENERATED_SESSION_COUNT} local conversations`, { exact: true }));
    await expectCount(navItem(page, 'Favorites'), 0);

    await openConversation(page, s.title);
    await star(page, 'Add to favorites').click();
    const remove = star(page, 'Remove from favorites');
    await expectVisible(remove);
    assert.equal(await remove.getAttribute('aria-pressed'), 'true');
    assert.deepEqual(watch.invoked('set_session_favorite').at(-1).args, { sessionId: summary.session_id, isFavorite: true });

    await navItem(page, 'Favorites').click();
    const list = listColumn(page);
    await expectVisible(list.getByRole('heading', { name: 'Favorites', exact: true }));
    await expectVisible(list.getByText('1 favorite conversation', { exact: true }));
    await expectVisible(row(list, s.title));
    assert.deepEqual(watch.invoked('list_sessions').at(-1).args.query, { offset: 0, limit: 30, favorite_only: true });
    // The open conversation is a favourite, so it stays open.
    await expectVisible(viewerColumn(page).getByRole('heading', { name: s.title, exact: true }));

    await star(page, 'Remove from favorites').click();
    await expectVisible(list.getByRole('heading', { name: 'Conversations', exact: true }));
    await expectVisible(list.getByText(`${GENERATED_SESSION_COUNT} local conversations`, { exact: true }));
    await expectCount(navItem(page, 'Favorites'), 0);
    await expectVisible(viewerColumn(page).getByText('Select a conversation', { exact: true }));
  });
});

test('favourites survive a reload, the latest first', async (t) => {
  const first = env.home.byKey.markdown;
  const second = env.home.byKey.long;
  await withPage(env, t, async (session) => {
    const { page, watch } = session;
    for (const s of [first, second]) {
      await openConversation(page, s.title);
      await star(page, 'Add to favorites').click();
      await expectVisible(star(page, 'Remove from favorites'));
    }
    // The star shows at once; the reload comes once both changes are stored.
    await eventually(() => assert.equal(watch.answered('set_session_favorite').length, 2));
    await session.reload();
    await navItem(page, 'Favorites').click();
    const list = listColumn(page);
    await expectVisible(list.getByText('2 favorite conversations', { exact: true }));
    await eventually(async () => {
      const second_ = await row(list, second.title).boundingBox();
      const first_ = await row(list, first.title).boundingBox();
      assert.ok(second_ && first_ && second_.y < first_.y, 'the latest favourite is not first');
    });
    // A row of the favourites page opens with its star set.
    await openConversation(page, first.title);
    await expectVisible(star(page, 'Remove from favorites'));
    await expectHidden(star(page, 'Add to favorites'));
  });
});

test('a favourite changed on the second page keeps the list on that page', async (t) => {
  const oldest = [...env.home.sessions].sort((a, b) => a.updatedAt - b.updatedAt)[0];
  await withPage(env, t, async ({ page, watch }) => {
    const list = listColumn(page);
    await list.getByRole('button', { name: 'Next', exact: true }).click();
    await expectVisible(list.getByText('2 / 2', { exact: true }));
    await openConversation(page, oldest.title);
    const reloaded = page.waitForResponse((r) => r.url().endsWith('/invoke/list_sessions'));
    await star(page, 'Add to favorites').click();
    await expectVisible(star(page, 'Remove from favorites'));
    await reloaded;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    // The reload after the change asked for the same page, and shows it.
    assert.deepEqual(watch.invoked('list_sessions').at(-1).args.query, { offset: 30, limit: 30 });
    await expectVisible(list.getByText('2 / 2', { exact: true }));
    await expectVisible(row(list, oldest.title));
    await expectVisible(navItem(page, 'Favorites'));
  });
});

// When the reads of entering the favourites page, answered before the star's
// change is made, reach the page: the library's reads and a favourite's
// change are answered in lanes of their own, in either order.
const ARRIVALS = [
  {
    name: 'while the change is on its way',
    async run({ entering, change, reloaded, look }) {
      await entering.release();
      await look('meanwhile');
      change();
      await reloaded;
    },
  },
  {
    name: 'after the change and the reload that follows it',
    async run({ entering, change, reloaded }) {
      change();
      await reloaded;
      await entering.release();
    },
  },
];

test('a list read before a favourite is removed never brings its row back, and the list keeps the focus', async (t) => {
  const [gone, kept] = [env.home.byKey.markdown, env.home.byKey.long];
  const faults = [];
  for (const arrival of ARRIVALS) {
    for (const s of [kept, gone]) {
      const summary = await sessionTitled(env.app, s.title);
      await env.app.invoke('set_session_favorite', { sessionId: summary.session_id, isFavorite: true });
    }
    await withPage(env, t, async ({ page, watch }) => {
      const list = listColumn(page);
      await openConversation(page, gone.title);
      const remove = star(page, 'Remove from favorites');
      await expectVisible(remove);

      const entering = await holdAnswers(page, ['list_sessions', 'count_favorite_sessions']);
      await navItem(page, 'Favorites').click();
      await entering.read;
      const change = await holdCommand(page, 'set_session_favorite');
      await remove.focus();
      await page.keyboard.press('Enter');
      await eventually(async () => assert.equal(watch.invoked('set_session_favorite').length, 1));

      // Until the favourites' own list comes, the library's shows, uncounted.
      const look = async (when, counts = ['', '1 favorite conversation']) => {
        if ((await row(list, gone.title).count()) > 0) faults.push(`${arrival.name}: ${when} the removed conversation is listed`);
        const count = await list.locator('.list-count').innerText();
        if (!counts.includes(count)) faults.push(`${arrival.name}: ${when} the list counts "${count}"`);
        if ((await navItem(page, 'Favorites').count()) === 0) faults.push(`${arrival.name}: ${when} the sidebar has no favourites`);
      };
      // The first list read answered after the change's is the reload that
      // follows it (the answers come to the test in their order).
      let changed = false;
      page.on('response', (r) => {
        if (r.url().endsWith('/invoke/set_session_favorite')) changed = true;
      });
      const reloaded = page
        .waitForResponse((r) => changed && r.url().endsWith('/invoke/list_sessions'))
        .then(() => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve()))));
      await arrival.run({ entering, change, reloaded, look });
      await page.unroute('**/invoke/set_session_favorite');

      await expectVisible(viewerColumn(page).getByText('Select a conversation', { exact: true }));
      await look('in the end', ['1 favorite conversation']);
      // The viewer closed under the focus: the list's first row takes it.
      const onRow = await row(list, kept.title).evaluate((element) => element === document.activeElement);
      if (!onRow) faults.push(`${arrival.name}: in the end the focus is on ${await focusedElement(page)}`);
    });
  }
  assert.deepEqual(faults, []);
});

// The search page keeps its viewer while other pages show: a star pressed
// elsewhere on the conversation it shows is its star too.
test("a star pressed in the library shows in the search page's viewer of the same conversation, and back", async (t) => {
  const s = env.home.byKey.quokka;
  await withPage(env, t, async ({ page }) => {
    await navItem(page, 'Search').click();
    await searchInput(page).fill(SINGLE_HIT_WORD);
    await searchList(page).locator('.search-hits .conversation-row-main').first().click();
    await expectVisible(viewerColumn(page).getByRole('heading', { name: s.title, exact: true }));
    await expectVisible(star(page, 'Add to favorites'));

    await navItem(page, 'Conversations').click();
    await openConversation(page, s.title);
    await star(page, 'Add to favorites').press('Enter');
    await expectVisible(star(page, 'Remove from favorites'));
    await expectVisible(navItem(page, 'Favorites'));

    await navItem(page, 'Search').click();
    const remove = star(page, 'Remove from favorites');
    await expectVisible(remove);
    await eventually(async () => assert.equal(await remove.getAttribute('aria-disabled'), null));
    await remove.press(' ');
    await expectVisible(star(page, 'Add to favorites'));
    await expectCount(navItem(page, 'Favorites'), 0);

    await navItem(page, 'Conversations').click();
    await expectVisible(star(page, 'Add to favorites'));
    await expectCount(navItem(page, 'Favorites'), 0);
  });
});
