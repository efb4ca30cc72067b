// Where the focus goes after a control is pressed from the keyboard: it stays
// on the control while its work runs, or goes where the user goes on (the
// search field after clearing it, the first hit a last "Show more results"
// brought, the button that opened the receipt panel). Never to the page's
// body, where a keyboard or screen-reader user would lose their place.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, expectCount, expectHidden, expectVisible, holdCommand, startEnvironment, withPage } from './support/app.mjs';
import { GENERATED_SESSION_COUNT, MANY_HITS_WORD } from './support/home.mjs';
import { receiptButton } from './support/receipt.mjs';
import { focusedElement, listColumn, navItem, openConversation, searchInput, searchList } from './support/ui.mjs';

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.stop();
});

// As a keyboard user would: once the control can be pressed (focus() does
// not wait for it), focus it and press Enter.
const press = async (page, control) => {
  await eventually(async () => assert.equal(await control.isEnabled(), true));
  await control.focus();
  await page.keyboard.press('Enter');
};

// Each row presses a control as a user would and answers, once its work has
// ended, the element that should hold the focus (or hold what does).
const ROWS = [
  {
    name: '"Show more results"',
    async run(page) {
      await navItem(page, 'Search').click();
      await searchInput(page).fill(MANY_HITS_WORD);
      const more = searchList(page).locator('.load-more');
      await expectVisible(more);
      const hits = searchList(page).locator('.search-hits .conversation-row-main');
      // The page of 40 drawn whole (its first hits come at once, the rest
      // between frames), so the count below is the page's.
      await expectCount(hits, 40);
      const shown = await hits.count();
      await press(page, more);
      await eventually(async () => assert.ok((await hits.count()) > shown));
      // Still there (more to come): the focus stays on it; gone (that page
      // was the last): the first hit it brought takes the focus.
      if ((await more.count()) > 0) {
        await eventually(async () => assert.equal(await more.innerText(), 'Show more results'));
        return more;
      }
      return hits.nth(shown);
    },
  },
  {
    name: "the search field's clear button",
    async run(page) {
      const clear = page.getByRole('button', { name: 'Clear search', exact: true });
      await expectVisible(clear);
      await press(page, clear);
      await eventually(async () => assert.equal(await searchInput(page).inputValue(), ''));
      return searchInput(page);
    },
  },
  {
    name: '"Preview export"',
    async run(page) {
      await navItem(page, 'Export').click();
      const preview = page.getByRole('button', { name: 'Preview export', exact: true });
      await press(page, preview);
      await expectVisible(page.locator('.preview-figures'));
      await expectVisible(preview);
      return preview;
    },
  },
  {
    // The application's own check: whatever it finds, the button reads
    // "Checking…" for a while, then its label again.
    name: '"Check for updates"',
    async run(page) {
      await navItem(page, 'Settings').click();
      const card = page.locator('.update-card');
      const check = card.getByRole('button', { name: 'Check for updates', exact: true });
      await press(page, check);
      await expectVisible(card.getByRole('button', { name: 'Checking…', exact: true }));
      await expectVisible(check);
      return check;
    },
  },
  {
    name: '"Next" to the last page of the list',
    async run(page) {
      await navItem(page, 'Conversations').click();
      const next = listColumn(page).getByRole('button', { name: 'Next', exact: true });
      await press(page, next);
      await expectVisible(listColumn(page).getByText('2 / 2', { exact: true }));
      return next;
    },
  },
  {
    name: 'the favourite star',
    async run(page) {
      await listColumn(page).getByRole('button', { name: 'Previous', exact: true }).click();
      await expectVisible(listColumn(page).getByText('1 / 2', { exact: true }));
      const viewer = await openConversation(page, env.home.byKey.markdown.title);
      const star = viewer.locator('.favorite-button');
      await press(page, star);
      await eventually(async () => {
        assert.equal(await star.getAttribute('aria-pressed'), 'true');
        assert.equal(await star.getAttribute('aria-disabled'), null);
      });
      return star;
    },
  },
  {
    name: '"Export conversation" (a download in a tab)',
    async run(page) {
      const viewer = page.locator('.conversation-viewer');
      const button = viewer.getByRole('button', { name: 'Export conversation', exact: true });
      const release = await holdCommand(page, 'export_session');
      const downloaded = page.waitForEvent('download');
      await press(page, button);
      await expectVisible(viewer.getByRole('button', { name: 'Exporting…', exact: true }));
      release();
      await downloaded;
      await expectVisible(button);
      await page.unroute('**/invoke/export_session');
      return button;
    },
  },
  {
    // Every export button of the conversation rests while one runs.
    name: 'a message\'s "Export message" (a download in a tab)',
    async run(page) {
      // Found by its place: its name reads "Exporting…" for a while.
      const button = page.locator('.conversation-viewer .message-exports .export-button').first();
      assert.equal(await button.innerText(), 'Export message');
      const release = await holdCommand(page, 'export_session');
      const downloaded = page.waitForEvent('download');
      await press(page, button);
      await eventually(async () => assert.equal(await button.getAttribute('aria-disabled'), 'true'));
      release();
      await downloaded;
      await eventually(async () => assert.equal(await button.getAttribute('aria-disabled'), null));
      await page.unroute('**/invoke/export_session');
      return button;
    },
  },
  {
    name: 'the favourite star on the favourites page (the conversation leaves the list)',
    async run(page) {
      await navItem(page, 'Favorites').click();
      const star = page.locator('.conversation-viewer .favorite-button');
      await expectVisible(star);
      await press(page, star);
      // The last favourite gone, the library shows again, its list holding
      // the focus once every answer is in, whatever their order: the
      // favourites entry goes at the press, the viewer at the change's
      // answer, and the list of the library comes after the reload.
      await expectCount(navItem(page, 'Favorites'), 0);
      await expectCount(star, 0);
      const list = listColumn(page);
      await expectVisible(list.getByRole('heading', { name: 'Conversations', exact: true }));
      await expectVisible(list.getByText(`${GENERATED_SESSION_COUNT} local conversations`, { exact: true }));
      await expectCount(navItem(page, 'Favorites'), 0);
      return list;
    },
  },
  {
    name: "a click on the receipt panel's backdrop",
    async run(page) {
      await receiptButton(page).click();
      const dialog = page.getByRole('dialog', { name: 'Processing receipt' });
      await expectVisible(dialog);
      // Left of the panel, which slides in from the right.
      await page.mouse.click(40, 400);
      await expectCount(dialog, 0);
      return receiptButton(page);
    },
  },
  {
    // The button reads "Scanning…" and rests while the scan runs.
    name: '"Scan again" on the sources page',
    async run(page) {
      await navItem(page, 'Sources').click();
      const scan = page.locator('.sources-actions .primary-button');
      await expectVisible(scan.getByText('Scan again', { exact: true }));
      await press(page, scan);
      await eventually(async () => {
        assert.equal(await scan.innerText(), 'Scan again');
        assert.equal(await scan.getAttribute('aria-disabled'), null);
      }, 60_000);
      return scan;
    },
  },
];

test('the focus stays on the control pressed, or goes where the user goes on', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const faults = [];
    for (const row of ROWS) {
      const expected = await row.run(page);
      await expectHidden(page.locator('.spinner'));
      const holds = await expected.evaluate((element) => element.contains(document.activeElement));
      if (!holds) faults.push(`after ${row.name} the focus is on ${await focusedElement(page)}`);
    }
    assert.deepEqual(faults, []);
  });
});
