// Favourites: the viewer's star, the sidebar entry and the favourites page.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';

import { eventually, expectCount, expectHidden, expectVisible, startEnvironment, withPage } from './support/app.mjs';
import { GENERATED_SESSION_COUNT } from './support/home.mjs';
import { allSessions, sessionTitled } from './support/library.mjs';
import { listColumn, navItem, openConversation, row, viewerColumn } from './support/ui.mjs';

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
    const { page } = session;
    for (const s of [first, second]) {
      await openConversation(page, s.title);
      await star(page, 'Add to favorites').click();
      await expectVisible(star(page, 'Remove from favorites'));
    }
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
