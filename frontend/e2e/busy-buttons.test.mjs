// One press is one action: each button whose press starts work in the back
// end, pressed with a double click and with Enter held down (the first
// keydown and eleven repeats), sends its command once. A double click comes
// while the first press's work is held back; each key repeat comes after the
// work has answered (a slow key, a quick back end), so neither a busy state
// drawn too late nor a repeat taken for a press can hide.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import { eventually, expectVisible, holdCommand, startEnvironment, withPage } from './support/app.mjs';
import { MANY_HITS_WORD } from './support/home.mjs';
import { allSessions, resetPreferences } from './support/library.mjs';
import { navItem, openConversation, searchInput, searchList } from './support/ui.mjs';

const REPEATS = 11;

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.stop();
});
afterEach(async () => {
  await resetPreferences(env.app);
  for (const s of await allSessions(env.app)) {
    if (s.is_favorite) await env.app.invoke('set_session_favorite', { sessionId: s.session_id, isFavorite: false });
  }
});

const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const title = () => env.home.byKey.markdown.title;

// A fresh folder for each batch export the table starts.
let folders = 0;
function newFolder() {
  folders += 1;
  const folder = path.join(env.home.root, `busy-${folders}`);
  fs.mkdirSync(folder);
  return folder;
}

async function searchFor(page) {
  await navItem(page, 'Search').click();
  await searchInput(page).fill(MANY_HITS_WORD);
  const list = searchList(page);
  await expectVisible(list.locator('.search-hits .conversation-row'));
  return list;
}

// Each row shows its button and answers it (its label may change while it
// works, so the element itself); `command` is what one press sends, `none`
// what the press must not bring about either.
const ROWS = [
  {
    name: '"Preview export"',
    command: 'preview_batch_export',
    async show(page) {
      await navItem(page, 'Export').click();
      return button(page, 'Preview export').elementHandle();
    },
  },
  {
    name: '"Start export"',
    command: 'start_batch_export',
    async show(page) {
      await navItem(page, 'Export').click();
      await button(page, 'Preview export').click();
      await page.getByRole('textbox', { name: 'Export folder (full path)', exact: true }).fill(newFolder());
      return button(page, 'Start export').elementHandle();
    },
  },
  {
    name: 'the viewer\'s "Export conversation"',
    command: 'export_session',
    async show(page) {
      const viewer = await openConversation(page, title());
      return button(viewer, 'Export conversation').elementHandle();
    },
  },
  {
    name: 'a message\'s "Export message"',
    command: 'export_session',
    async show(page) {
      const viewer = await openConversation(page, title());
      return button(viewer, 'Export message').first().elementHandle();
    },
  },
  {
    name: 'the favourite star in the library',
    command: 'set_session_favorite',
    async show(page) {
      const viewer = await openConversation(page, title());
      return viewer.locator('.favorite-button').elementHandle();
    },
  },
  {
    name: 'a search hit\'s "Export message"',
    command: 'export_session',
    async show(page) {
      const list = await searchFor(page);
      return button(list.locator('.search-hits'), 'Export message').first().elementHandle();
    },
  },
  {
    // Its last page brought, the button goes and its focus passes to the
    // first hit that page brought: the repeats must not open it.
    name: '"Show more results"',
    command: 'search_sessions',
    none: ['get_session_view'],
    async show(page) {
      const list = await searchFor(page);
      return list.locator('.load-more').elementHandle();
    },
  },
  {
    name: "the favourite star of a search hit's conversation",
    command: 'set_session_favorite',
    async show(page) {
      const list = await searchFor(page);
      await button(list, 'View full conversation').first().click();
      const star = page.locator('.search-page .conversation-viewer .favorite-button');
      await expectVisible(star);
      return star.elementHandle();
    },
  },
  {
    name: '"Scan again" on the sources page',
    command: 'scan_all_sources',
    async show(page) {
      await navItem(page, 'Sources').click();
      return page.locator('.sources-actions .primary-button').elementHandle();
    },
  },
];

/** Until the press's work has answered: no call on its way, the button no longer resting (or gone). */
async function settled(page, handle, row, onTheirWay) {
  await eventually(async () => {
    for (const command of [row.command, ...(row.none ?? [])]) assert.equal(onTheirWay(command), 0, command);
    const resting = await handle.evaluate((element) => element.isConnected && element.getAttribute('aria-disabled') === 'true');
    assert.equal(resting, false, 'the button still rests');
  }, 60_000);
  // What the last answer changed is drawn.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
}

const sent = (watch, row) => [row.command, ...(row.none ?? [])].map((command) => watch.invoked(command).length);

const GESTURES = {
  async 'a double click'(page, handle, row, watch) {
    const release = await holdCommand(page, row.command);
    try {
      await handle.dblclick();
      // The first press's call is on its way, held.
      await eventually(() => assert.ok(watch.invoked(row.command).length > 0));
    } finally {
      release();
    }
  },
  async 'Enter held down'(page, handle, row, watch, onTheirWay) {
    await handle.focus();
    await page.keyboard.down('Enter');
    for (let i = 0; i < REPEATS; i += 1) {
      await settled(page, handle, row, onTheirWay);
      // Held already: the key repeats.
      await page.keyboard.down('Enter');
    }
    await page.keyboard.up('Enter');
  },
};

for (const row of ROWS) {
  for (const [gesture, perform] of Object.entries(GESTURES)) {
    test(`${row.name}: ${gesture} is one action`, async (t) => {
      await withPage(env, t, async ({ page, watch }) => {
        const onTheirWay = (command) => watch.onTheirWay(command).length;
        const handle = await row.show(page);
        await settled(page, handle, row, onTheirWay);
        const before = sent(watch, row);
        const pressedBefore = await handle.getAttribute('aria-pressed');
        await perform(page, handle, row, watch, onTheirWay);
        await settled(page, handle, row, onTheirWay);
        const after = sent(watch, row);
        assert.deepEqual(
          after.map((n, at) => n - before[at]),
          [1, ...(row.none ?? []).map(() => 0)],
          `${[row.command, ...(row.none ?? [])].join(', ')} sent`,
        );
        // A star shows the one change.
        if (pressedBefore !== null) {
          assert.equal(await handle.getAttribute('aria-pressed'), pressedBefore === 'true' ? 'false' : 'true');
        }
        // No refusal of a second start, no failure of any kind.
        assert.deepEqual(await page.getByRole('alert').allInnerTexts(), []);
        // The keyboard user is where they were.
        if (gesture === 'Enter held down' && (await handle.evaluate((element) => element.isConnected))) {
          assert.equal(await handle.evaluate((element) => element === document.activeElement), true);
        }
      });
    });
  }
}
