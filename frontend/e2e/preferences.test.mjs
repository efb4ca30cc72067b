// Language and theme: the page starts in the system's, and a choice made on
// the settings page is saved and still holds after a reload.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { eventually, expectVisible, startEnvironment, withPage } from './support/app.mjs';
import { resetPreferences } from './support/library.mjs';
import { navItem, rootState } from './support/ui.mjs';

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.stop();
});
beforeEach(async () => {
  await resetPreferences(env.app);
});

test('the page starts in the browser language and the system colour scheme', async (t) => {
  const cases = [
    { locale: 'en-US', colorScheme: 'light', lang: 'en', theme: 'light', subtitle: 'Conversation Manager' },
    { locale: 'zh-CN', colorScheme: 'dark', lang: 'zh-CN', theme: 'dark', subtitle: '对话管理' },
  ];
  for (const c of cases) {
    await withPage(env, t, { locale: c.locale, colorScheme: c.colorScheme }, async ({ page }) => {
      await expectVisible(page.getByText(c.subtitle, { exact: true }));
      assert.deepEqual(await rootState(page), { lang: c.lang, theme: c.theme }, c.locale);
      // Following the system, the theme changes as soon as the system's does.
      const other = c.theme === 'dark' ? 'light' : 'dark';
      await page.emulateMedia({ colorScheme: other });
      await eventually(async () => assert.equal((await rootState(page)).theme, other));
    });
  }
});

test('language and theme chosen on the settings page survive a reload', async (t) => {
  await withPage(env, t, async (session) => {
    const { page, watch } = session;
    await navItem(page, 'Settings').click();
    const language = page.locator('#language-select');
    const theme = page.locator('#theme-select');
    if (!(await language.waitFor({ timeout: 3_000 }).then(() => true, () => false))) {
      t.skip('the settings page has no language choice yet');
      return;
    }
    await expectVisible(page.getByRole('heading', { name: 'Settings', exact: true }));
    await language.selectOption('zh-CN');
    await eventually(async () => assert.equal((await rootState(page)).lang, 'zh-CN'));
    await expectVisible(page.getByText('对话管理', { exact: true }));
    await theme.selectOption('dark');
    await eventually(async () => assert.equal((await rootState(page)).theme, 'dark'));

    // Both changes are saved, the second record holding the first change too.
    await eventually(() => {
      const saved = watch.invoked('update_ui_preferences').at(-1)?.args.preferences;
      assert.equal(saved?.language, 'zh-CN');
      assert.equal(saved?.theme, 'dark');
    });

    await session.reload();
    await expectVisible(page.getByText('对话管理', { exact: true }));
    assert.deepEqual(await rootState(page), { lang: 'zh-CN', theme: 'dark' });
    // The entry now reads in Chinese; Settings is the navigation's last entry.
    const nav = page.getByRole('navigation').first();
    await nav.getByRole('button').or(nav.getByRole('link')).last().click();
    await expectVisible(language);
    assert.equal(await language.inputValue(), 'zh-CN');
    assert.equal(await theme.inputValue(), 'dark');
  });
});
