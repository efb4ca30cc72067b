// A browser tab whose application goes away: stopped, then started again on
// the same address with another token. The page says so once, in its own
// language, and never shows the library as empty because its calls failed.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, expectVisible, screenshot, startApp, startEnvironment } from './support/app.mjs';
import { row } from './support/ui.mjs';

let env;
let again = null;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await again?.stop();
  await env?.stop();
});

const LANGUAGES = [
  {
    locale: 'en-US',
    name: 'en',
    lost: 'The connection to Quendrel was lost',
    replaced: 'Quendrel was started again',
    empty: 'No local catalog yet',
    retry: 'Try again',
  },
  {
    locale: 'zh-CN',
    name: 'zh-CN',
    lost: '与 Quendrel 的连接已断开',
    replaced: 'Quendrel 已重新启动',
    empty: '尚无本地对话目录',
    retry: '重试',
  },
];

// What the browser reports of calls to a server that is gone, or that
// refuses this page's token: expected here, and nothing else is.
const EXPECTED = /ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|ERR_ABORTED|status of 401|\(401\)/;

const notice = (page) => page.locator('.connection-notice');

async function pageText(page) {
  return (await page.locator('body').innerText()).replace(/\s+/g, ' ');
}

test('a lost application is one state in the page language; another start on its address sends the user there', async (t) => {
  const first = env.home.byKey.markdown.title;
  const second = env.home.byKey.long.title;
  const sessions = [];
  try {
    for (const language of LANGUAGES) sessions.push({ language, ...(await env.open({ locale: language.locale })) });
    for (const { page } of sessions) {
      await row(page, first).click();
      await expectVisible(page.getByRole('heading', { name: first, exact: true }));
    }

    await env.app.stop();
    for (const { page, language } of sessions) {
      // The next action meets the lost connection: the pages give way to one state.
      await row(page, second).click();
      await expectVisible(notice(page).getByText(language.lost, { exact: true }));
      await expectVisible(notice(page).getByRole('button', { name: language.retry, exact: true }));
      const text = await pageText(page);
      assert.ok(!text.includes('Failed to fetch'), text);
      assert.ok(!text.includes(language.empty), text);
      assert.equal(await page.getByRole('heading', { name: second, exact: true }).count(), 0);
      await screenshot(page, `connection-lost-${language.name}`);
    }

    // Another start on the same address: its token is not this page's.
    again = await startApp(env.home, { port: env.app.port });
    assert.notEqual(again.token, env.app.token);
    for (const { page, language } of sessions) {
      await expectVisible(notice(page).getByText(language.replaced, { exact: true }), 15_000);
      assert.equal(await notice(page).getByRole('button').count(), 0);
      await screenshot(page, `connection-replaced-${language.name}`);
    }

    // Loading the old address again: the same state, not an empty library.
    const [{ page, language, reload }] = sessions;
    await reload();
    await expectVisible(notice(page).getByText(language.replaced, { exact: true }));
    const text = await pageText(page);
    assert.ok(!text.includes(language.empty), text);
    assert.ok(!text.includes('token'), text);

    // The address the new start printed opens the library as it is.
    // (A change of the hash alone would keep the old page and its token.)
    await page.goto('about:blank');
    await page.goto(again.url);
    await expectVisible(row(page, first));
    assert.equal(await notice(page).count(), 0);

    for (const { watch } of sessions) {
      const unexpected = watch.problems.filter((problem) => !EXPECTED.test(problem));
      assert.deepEqual(unexpected, []);
    }
  } finally {
    for (const session of sessions) await session.close();
  }
});

