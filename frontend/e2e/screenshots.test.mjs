// Pictures for a person to look over: the library, the viewer, the search,
// export, sources and settings pages (with the updates card) in both
// languages and both themes, under the build folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { SCREENSHOTS, eventually, expectVisible, screenshot, startEnvironment, withPage } from './support/app.mjs';
import { MANY_HITS_WORD } from './support/home.mjs';
import { rootState, row } from './support/ui.mjs';

let env;
before(async () => {
  env = await startEnvironment({ home: { samples: true } });
});
after(async () => {
  await env?.stop();
});

const LANGUAGES = [
  { locale: 'en-US', lang: 'en', name: 'en' },
  { locale: 'zh-CN', lang: 'zh-CN', name: 'zh-CN' },
];
const THEMES = ['light', 'dark'];

/** One picture per theme; the page follows the system's scheme as it changes. */
async function inBothThemes(page, language, name) {
  for (const theme of THEMES) {
    await page.emulateMedia({ colorScheme: theme });
    await eventually(async () => assert.deepEqual(await rootState(page), { lang: language.lang, theme }));
    await screenshot(page, `${name}-${language.name}-${theme}`);
  }
}

for (const language of LANGUAGES) {
  test(`library, viewer and search in ${language.name}, light and dark`, async (t) => {
    const title = env.home.byKey.markdown.title;
    await withPage(env, t, { locale: language.locale }, async ({ page }) => {
      // Names differ by language, so this walks by the transcripts' own
      // words and the navigation's order (Search is its first entry).
      await expectVisible(row(page, title));
      await inBothThemes(page, language, 'library');

      await row(page, title).click();
      await expectVisible(page.getByRole('heading', { name: title, exact: true }));
      await expectVisible(page.getByRole('table'));
      await inBothThemes(page, language, 'viewer');

      const nav = page.getByRole('navigation').first();
      await nav.getByRole('button').or(nav.getByRole('link')).first().click();
      await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'INPUT'));
      await page.keyboard.type(MANY_HITS_WORD);
      await expectVisible(page.locator('mark'));
      await inBothThemes(page, language, 'search');
    });
    for (const name of ['library', 'viewer', 'search']) {
      for (const theme of THEMES) assert.ok(fs.statSync(`${SCREENSHOTS}/${name}-${language.name}-${theme}.png`).size > 0);
    }
  });
}

/** The last entries of the main navigation: Export, Sources, Settings in either language. */
async function openFromTheEnd(page, fromTheEnd) {
  const entries = page.getByRole('navigation').first().getByRole('button');
  // The quick filters come in before them once loaded; count after that.
  await expectVisible(page.locator('.sidebar-recent .recent-item').first());
  await entries.nth((await entries.count()) - fromTheEnd).click();
}

for (const language of LANGUAGES) {
  test(`export, sources and settings in ${language.name}, light and dark`, async (t) => {
    const folder = path.join(env.home.root, `screenshots-${language.name}`);
    fs.mkdirSync(folder, { recursive: true });
    await withPage(env, t, { locale: language.locale }, async ({ page }) => {
      // The export page with a preview and the receipt of a finished export.
      await openFromTheEnd(page, 3);
      const exportPage = page.locator('.export-page');
      await exportPage.locator('.primary-button').first().click();
      await expectVisible(exportPage.locator('.preview-figures'));
      await exportPage.locator('input[type="text"]').fill(folder);
      await exportPage.locator('.primary-button').last().click();
      // Two of the real transcripts are damaged: their files fail, listed.
      // The receipt of this export, not the one the page found on entry.
      const receipt = exportPage.locator('.export-receipt', { hasText: folder });
      await expectVisible(receipt.locator('.status-chip:is(.status-succeeded, .status-partially_succeeded)'), 30_000);
      const errors = exportPage.locator('.export-errors summary');
      if (await errors.count()) await errors.click();
      await inBothThemes(page, language, 'export');

      await openFromTheEnd(page, 2);
      await expectVisible(page.locator('.sources-page .parser-row'));
      await inBothThemes(page, language, 'sources');

      await openFromTheEnd(page, 1);
      await expectVisible(page.locator('#language-select'));
      await inBothThemes(page, language, 'settings');
      // The updates card below the preferences.
      const card = page.locator('.update-card');
      await expectVisible(card);
      await card.scrollIntoViewIfNeeded();
      await inBothThemes(page, language, 'updates');
    });
    for (const name of ['export', 'sources', 'settings', 'updates']) {
      for (const theme of THEMES) assert.ok(fs.statSync(`${SCREENSHOTS}/${name}-${language.name}-${theme}.png`).size > 0);
    }
  });
}
