// The settings page: the page starts in the system's language and theme;
// every choice shows at once, is saved and still holds after a reload; a save
// the state database refuses puts the old value back and says so in the
// banner.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';

import { eventually, expectCount, expectText, expectVisible, startEnvironment, withPage } from './support/app.mjs';
import { holdWriteLock, makeImmutable } from './support/files.mjs';
import { DEFAULT_PREFERENCES, resetPreferences } from './support/library.mjs';
import { multiSelect, navItem, option, rootState, setDisplayField } from './support/ui.mjs';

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

const select = (page, id) => page.locator(`#${id}`);
const settingsRegion = (page) => page.getByRole('region', { name: 'Settings', exact: true });
const nav = (page) => page.getByRole('navigation').first();
// The sidebar's quick filters, in either language ("Agent Codex", "智能体 Codex").
const agents = (page) => nav(page).getByRole('button', { name: /^(Agent|智能体) / });
const directories = (page) => nav(page).getByRole('button', { name: /^(Directory|目录) / });

async function settingsPage(page) {
  await navItem(page, 'Settings').click();
  await expectVisible(settingsRegion(page));
}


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
    await expectVisible(page.getByRole('heading', { name: 'Settings', exact: true }));
    await language.selectOption('zh-CN');
    await eventually(async () => assert.equal((await rootState(page)).lang, 'zh-CN'));
    await expectVisible(page.getByText('对话管理', { exact: true }));
    await theme.selectOption('dark');
    await eventually(async () => assert.equal((await rootState(page)).theme, 'dark'));

    // Both changes are saved, the second record holding the first change
    // too, and answered (stored) before the reload reads them back.
    await eventually(() => {
      assert.equal(watch.onTheirWay('update_ui_preferences').length, 0);
      const saved = watch.answered('update_ui_preferences').at(-1)?.args.preferences;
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

test('every setting shows at once and survives a reload', async (t) => {
  await withPage(env, t, async (session) => {
    const { page, watch } = session;
    await settingsPage(page);
    // The defaults: both kinds of quick filter, three of each at most.
    await expectCount(agents(page), 2);
    await expectCount(directories(page), 3);

    await select(page, 'theme-select').selectOption('dark');
    await eventually(async () => assert.equal((await rootState(page)).theme, 'dark'));

    await setDisplayField(page, settingsRegion(page), 'Work process (tool calls)', true);
    await expectText(multiSelect(page.getByRole('region', { name: 'Settings' }), 'Display fields'), /^3 fields selected\b/);

    await select(page, 'sidebar-recent-mode-select').selectOption('directories');
    await expectCount(agents(page), 0);
    await expectCount(directories(page), 3);
    await select(page, 'sidebar-recent-limit-select').selectOption('1');
    await expectCount(directories(page), 1);

    // With no quick filters the limit waits, dimmed, and keeps its value.
    await select(page, 'sidebar-recent-mode-select').selectOption('none');
    await expectCount(directories(page), 0);
    assert.equal(await select(page, 'sidebar-recent-limit-select').isDisabled(), true);
    assert.equal(await select(page, 'sidebar-recent-limit-select').inputValue(), '1');
    await select(page, 'sidebar-recent-mode-select').selectOption('agents');
    assert.equal(await select(page, 'sidebar-recent-limit-select').isEnabled(), true);
    await expectCount(agents(page), 1);
    await expectCount(directories(page), 0);

    await select(page, 'language-select').selectOption('zh-CN');
    await eventually(async () => assert.equal((await rootState(page)).lang, 'zh-CN'));
    await expectVisible(page.getByText('对话管理', { exact: true }));

    const expected = {
      language: 'zh-CN',
      theme: 'dark',
      display_fields: ['user', 'assistant', 'tool_call'],
      sidebar_recent_mode: 'agents',
      sidebar_recent_limit: 1,
    };
    await eventually(async () => {
      const saved = await env.app.invoke('get_ui_preferences');
      assert.deepEqual({ ...saved, display_fields: [...saved.display_fields].sort() }, {
        ...expected,
        display_fields: [...expected.display_fields].sort(),
      });
    });
    assert.ok(watch.invoked('update_ui_preferences').length >= 7);

    await session.reload();
    await expectVisible(page.getByText('对话管理', { exact: true }));
    assert.deepEqual(await rootState(page), { lang: 'zh-CN', theme: 'dark' });
    await expectCount(agents(page), 1);
    await expectCount(directories(page), 0);
    // Settings is the navigation's last entry.
    await nav(page).getByRole('button').last().click();
    await expectVisible(select(page, 'language-select'));
    assert.equal(await select(page, 'language-select').inputValue(), 'zh-CN');
    assert.equal(await select(page, 'theme-select').inputValue(), 'dark');
    assert.equal(await select(page, 'sidebar-recent-mode-select').inputValue(), 'agents');
    assert.equal(await select(page, 'sidebar-recent-limit-select').inputValue(), '1');
    await expectVisible(page.getByText('已选择 3 个字段', { exact: true }));
  });
});

/**
 * Makes every later write to the state database fail until the answered
 * function is called: the files are made immutable where the system allows
 * it, else another process holds the database's write lock.
 */
async function refuseStateWrites(t) {
  const database = path.join(env.home.dataDir, 'state.sqlite3');
  const restore = makeImmutable([database, `${database}-wal`, `${database}-shm`]);
  if (restore) return restore;
  const release = await holdWriteLock(database);
  if (!release) t.skip('neither the immutable attribute nor python3 is available');
  return release;
}

test('a save the state database refuses puts the old value back and shows the banner', async (t) => {
  const cases = [
    {
      name: 'theme',
      change: (page) => select(page, 'theme-select').selectOption('dark'),
      kept: async (page) => {
        assert.equal(await select(page, 'theme-select').inputValue(), 'system');
        assert.equal((await rootState(page)).theme, 'light');
      },
    },
    {
      name: 'display fields',
      // Ticked, and unticked again by the failure, so no waiting for the tick.
      change: async (page) => {
        await multiSelect(page.getByRole('region', { name: 'Settings' }), 'Display fields').click();
        await option(page, 'Tool results').focus();
        await page.keyboard.press(' ');
        await page.keyboard.press('Escape');
      },
      kept: async (page) =>
        expectText(multiSelect(page.getByRole('region', { name: 'Settings' }), 'Display fields'), /^2 fields selected\b/),
    },
    {
      name: 'recent mode',
      change: (page) => select(page, 'sidebar-recent-mode-select').selectOption('none'),
      kept: async (page) => {
        assert.equal(await select(page, 'sidebar-recent-mode-select').inputValue(), 'agents_and_directories');
        await expectCount(directories(page), 3);
      },
    },
    {
      name: 'recent limit',
      change: (page) => select(page, 'sidebar-recent-limit-select').selectOption('5'),
      kept: async (page) => assert.equal(await select(page, 'sidebar-recent-limit-select').inputValue(), '3'),
    },
    {
      name: 'language',
      change: (page) => select(page, 'language-select').selectOption('zh-CN'),
      kept: async (page) => {
        assert.equal(await select(page, 'language-select').inputValue(), 'system');
        assert.equal((await rootState(page)).lang, 'en');
      },
    },
  ];
  await withPage(env, t, async ({ page, watch }) => {
    watch.allowRejections('update_ui_preferences');
    await settingsPage(page);
    await expectCount(directories(page), 3);
    const banner = page.locator('.error-banner[role="alert"]');
    for (const c of cases) {
      const restore = await refuseStateWrites(t);
      try {
        await c.change(page);
        await expectVisible(banner, 12_000);
        await eventually(() => c.kept(page), 12_000);
      } finally {
        await restore();
      }
      assert.notEqual((await banner.innerText()).trim(), '', c.name);
      // The banner closes; the stored value was never changed.
      await banner.getByRole('button', { name: 'Close', exact: true }).click();
      await expectCount(banner, 0);
      await c.kept(page);
    }
    // One refused save per change, and nothing else refused.
    assert.equal(watch.rejected('update_ui_preferences').length, cases.length);
    const saved = await env.app.invoke('get_ui_preferences');
    assert.deepEqual(saved, DEFAULT_PREFERENCES);
  });
});
