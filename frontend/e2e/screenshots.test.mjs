// Pictures for a person to look over: the library, the viewer and the search
// page in both languages and both themes, under the build folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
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
