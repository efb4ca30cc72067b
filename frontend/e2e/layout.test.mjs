// Window widths around the layout's steps: the page folds, and at no width
// does it scroll sideways.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { expectVisible, screenshot, startEnvironment, withPage } from './support/app.mjs';
import { MANY_HITS_WORD } from './support/home.mjs';
import { listColumn, navItem, openConversation, searchInput, viewerColumn } from './support/ui.mjs';

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.stop();
});

// Each step's width and the width just above it, and the window's narrowest (840).
const WIDTHS = [1280, 981, 980, 840, 769, 768, 761, 760, 721, 720];

/**
 * What scrolls sideways: the document itself, or any box whose content is
 * wider than it (code blocks, which scroll by design, aside).
 */
const sideways = (page) =>
  page.evaluate(() => {
    const found = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) found.push(`the page by ${root.scrollWidth - root.clientWidth} px`);
    for (const element of document.querySelectorAll('body *')) {
      if (element.closest('pre')) continue;
      const style = getComputedStyle(element);
      if (!/(auto|scroll)/.test(style.overflowX) || element.scrollWidth <= element.clientWidth + 1) continue;
      found.push(`${element.tagName.toLowerCase()}.${element.className} by ${element.scrollWidth - element.clientWidth} px`);
    }
    return found;
  });

test('the library with an open conversation and the search page never scroll sideways', async (t) => {
  const title = env.home.byKey.markdown.title;
  await withPage(env, t, async ({ page }) => {
    await openConversation(page, title);
    const faults = [];
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 760 });
      for (const what of await sideways(page)) faults.push(`library at ${width}: ${what}`);
    }
    await page.setViewportSize({ width: 1280, height: 760 });
    await navItem(page, 'Search').click();
    await searchInput(page).fill(MANY_HITS_WORD);
    await expectVisible(page.locator('mark'));
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 760 });
      for (const what of await sideways(page)) faults.push(`search at ${width}: ${what}`);
    }
    if (faults.length) await screenshot(page, 'layout-sideways');
    assert.deepEqual(faults, []);
  });
});

test('at 760 px or less the list column stands alone', async (t) => {
  await withPage(env, t, { viewport: { width: 760, height: 760 } }, async ({ page }) => {
    await expectVisible(listColumn(page));
    assert.equal(await viewerColumn(page).isVisible(), false);
    await page.setViewportSize({ width: 761, height: 760 });
    await expectVisible(viewerColumn(page));
  });
});
