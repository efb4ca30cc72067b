// A browser tab whose application goes away: killed while the page is idle,
// then started again on the same address with another token, or on another
// address; and a tab opened at the bare address, without its token. The page
// says so once, in its own language, and never shows the library as empty
// because its calls failed.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { expectVisible, openPage, screenshot, startApp, startEnvironment } from './support/app.mjs';
import { row } from './support/ui.mjs';

let env;
let again = null;
let elsewhere = null;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await elsewhere?.stop();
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
    retrying: 'Trying to reconnect…',
    newAddress: /^A new start of Quendrel prints a new address: if you started it again, open the address it printed/,
    tokenless: 'Open the address Quendrel printed',
    tokenlessDescription: /prints the address to open, which ends in #token=…: open that whole address/,
  },
  {
    locale: 'zh-CN',
    name: 'zh-CN',
    lost: '与 Quendrel 的连接已断开',
    replaced: 'Quendrel 已重新启动',
    empty: '尚无本地对话目录',
    retry: '重试',
    retrying: '正在尝试重新连接…',
    newAddress: /^Quendrel 每次新启动都会打印一个新地址：如果你已重新启动它/,
    tokenless: '请打开 Quendrel 打印的地址',
    tokenlessDescription: /以 #token=… 结尾：请打开这个完整的地址/,
  },
];

// Within this long of the application's end an idle page says it is gone:
// it learns it from its event stream at once, where it would otherwise wait
// for the user's next click, however long that takes.
const NOTICED_WITHIN_MS = 5_000;

// What the browser reports of calls to a server that is gone (killed in the
// middle of its event stream), or that refuses this page's token: expected
// here, and nothing else is.
const EXPECTED =
  /ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|ERR_ABORTED|ERR_INCOMPLETE_CHUNKED_ENCODING|status of 401|\(401\)/;

const notice = (page) => page.locator('.connection-notice');

async function pageText(page) {
  return (await page.locator('body').innerText()).replace(/\s+/g, ' ');
}

test('a tab opened at the bare address sends the user to the address Quendrel printed, asking nothing', async (t) => {
  for (const language of LANGUAGES) {
    // A bookmark or a second tab: the address without its "#token=…".
    const bare = { ...env.app, url: `${env.app.origin}/` };
    const session = await openPage(env.browser, bare, { locale: language.locale });
    try {
      const { page, watch } = session;
      await expectVisible(notice(page).getByText(language.tokenless, { exact: true }));
      const text = await pageText(page);
      assert.match(text, language.tokenlessDescription);
      // Nothing was started again, and nothing is there to retry.
      assert.ok(!text.includes(language.replaced), text);
      assert.ok(!text.includes(language.empty), text);
      assert.equal(await notice(page).getByRole('button').count(), 0);
      await screenshot(page, `connection-tokenless-${language.name}`);
      // The bridge asks the application nothing it would refuse.
      assert.deepEqual(watch.invoked().map((c) => c.command), []);
      await session.assertClean();
    } finally {
      await session.close();
    }
  }
});

test('a lost application is one state in the page language; another start on its address sends the user there', async (t) => {
  const first = env.home.byKey.markdown.title;
  const sessions = [];
  try {
    for (const language of LANGUAGES) sessions.push({ language, ...(await env.open({ locale: language.locale })) });
    for (const { page } of sessions) {
      await row(page, first).click();
      await expectVisible(page.getByRole('heading', { name: first, exact: true }));
    }

    // Killed while the pages are idle: they say so without any click.
    const killedAt = Date.now();
    process.kill(env.app.pid, 'SIGKILL');
    await env.app.stop();
    for (const { page, language } of sessions) {
      await expectVisible(notice(page).getByText(language.lost, { exact: true }), NOTICED_WITHIN_MS);
      const noticedAfter = Date.now() - killedAt;
      assert.ok(noticedAfter < NOTICED_WITHIN_MS, `noticed after ${noticedAfter} ms`);
      t.diagnostic(`${language.name}: the end noticed ${noticedAfter} ms after the kill, without a click`);
      await expectVisible(notice(page).getByRole('button', { name: language.retry, exact: true }));
      const text = await pageText(page);
      assert.ok(!text.includes('Failed to fetch'), text);
      assert.ok(!text.includes(language.empty), text);
      assert.equal(await page.getByRole('heading', { name: first, exact: true }).count(), 0);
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


test('after a start on another address the lost tab says too that the new start printed a new address', async (t) => {
  const first = env.home.byKey.markdown.title;
  // The start the test before left running, or one of its own when that test did not get there.
  if (!again) {
    await env.app.stop();
    again = await startApp(env.home);
  }
  const sessions = [];
  try {
    for (const language of LANGUAGES) {
      sessions.push({ language, ...(await openPage(env.browser, again, { locale: language.locale })) });
    }
    for (const { page } of sessions) await expectVisible(row(page, first));

    await again.stop();
    elsewhere = await startApp(env.home);
    assert.notEqual(elsewhere.port, again.port);
    for (const { page, language } of sessions) {
      await expectVisible(notice(page).getByText(language.lost, { exact: true }), NOTICED_WITHIN_MS);
      // Still trying, and after the first tries failed, where to look instead.
      await expectVisible(notice(page).getByText(language.newAddress), 20_000);
      await expectVisible(notice(page).getByText(language.retrying, { exact: true }));
      await screenshot(page, `connection-elsewhere-${language.name}`);
    }

    for (const { watch } of sessions) {
      const unexpected = watch.problems.filter((problem) => !EXPECTED.test(problem));
      assert.deepEqual(unexpected, []);
    }

    // The address the new start printed (another origin, which the watch
    // of the old one counts as foreign) opens the library as it is.
    const [{ page }] = sessions;
    await page.goto(elsewhere.url);
    await expectVisible(row(page, first));
    assert.equal(await notice(page).count(), 0);
  } finally {
    for (const session of sessions) await session.close();
  }
});
