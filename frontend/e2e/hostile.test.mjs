// A transcript written to attack its reader: a script tag, an event handler
// attribute, script links in several disguises and a tracking image. All of
// it must show as inert text: nothing runs, nothing is fetched.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { expectCount, expectVisible, startEnvironment, withPage } from './support/app.mjs';
import { HOSTILE_MARK } from './support/home.mjs';
import { viewOf } from './support/library.mjs';
import { listColumn, messageCard, navItem, openConversation, row, searchInput, searchList } from './support/ui.mjs';

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.stop();
});

const SAFE_SCHEMES = /^(https?:|mailto:|xmpp:|ircs?:|[^:]*$)/i;

/** What a payload would have left behind had it run. */
async function expectNothingRan(page) {
  const traces = await page.evaluate((mark) => ({
    mark: window[mark] ?? null,
    title: document.title,
    scripts: [...document.scripts].map((s) => s.src || 'inline'),
    handlers: [...document.querySelectorAll('*')].flatMap((e) =>
      e.getAttributeNames().filter((n) => n.startsWith('on')).map((n) => `${e.tagName} ${n}`),
    ),
    images: [...document.images].map((i) => i.getAttribute('src')),
    links: [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')),
  }), HOSTILE_MARK);
  assert.equal(traces.mark, null, 'a payload ran');
  assert.equal(traces.title, 'Quendrel');
  // The page's own bundle and the bridge only.
  assert.ok(traces.scripts.every((src) => src !== 'inline' && new URL(src).origin === env.app.origin), traces.scripts.join());
  assert.deepEqual(traces.handlers, []);
  for (const src of traces.images) assert.ok(!/track\.png|^x$/.test(src ?? ''), `image ${src} is loaded`);
  for (const href of traces.links) assert.match(href.replace(/[\t\n\r]/g, ''), SAFE_SCHEMES);
}

test('the hostile conversation shows its markup as text and runs nothing', async (t) => {
  const s = env.home.byKey.hostile;
  const view = await viewOf(env.app, s.title);
  const answer = view.observation.messages[1];
  await withPage(env, t, async ({ page }) => {
    // The title in the list is the prompt's text, tag and all.
    await expectVisible(row(listColumn(page), s.title));
    await openConversation(page, s.title);

    const card = messageCard(page, answer.message_id);
    await expectVisible(card.getByText(`<script>window.${HOSTILE_MARK}='script';document.title='pwned'</script>`));
    await expectVisible(card.getByText(`<img src=x onerror="window.${HOSTILE_MARK}='onerror'">`));
    // Script links keep their words but are no links.
    for (const name of ['x', 'y', 'z', 'w', 't']) {
      await expectCount(card.getByRole('link', { name, exact: true }), 0);
    }
    await expectVisible(card.getByText(/A link x and y\./));
    // The image is a placeholder with its alternative text.
    await expectVisible(card.getByText('alt', { exact: true }));
    assert.equal(await card.locator('img').count(), 0);
    // An ordinary link stays a link that opens apart without the referrer.
    const docs = card.getByRole('link', { name: 'docs', exact: true });
    assert.equal(await docs.getAttribute('href'), 'https://example.com/docs');
    assert.equal(await docs.getAttribute('target'), '_blank');
    assert.deepEqual((await docs.getAttribute('rel')).split(/\s+/).sort(), ['noopener', 'noreferrer']);

    // Give a stray image or handler the time it would need, then look.
    await page.waitForTimeout(500);
    await expectNothingRan(page);
  });
});

test('a search hit of the hostile conversation shows the payload as text', async (t) => {
  await withPage(env, t, async ({ page }) => {
    await navItem(page, 'Search').click();
    await searchInput(page).fill('tracking image');
    const hits = searchList(page);
    await expectVisible(hits.getByText(/track\.png/));
    await expectVisible(hits.getByText(/<script>window\./));
    await page.waitForTimeout(300);
    await expectNothingRan(page);
  });
});
