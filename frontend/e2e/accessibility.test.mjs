// Every page as assistive technology and the keyboard meet it: axe over each
// page in both themes (colour contrast is judged by eye, elsewhere), the
// receipt panel as a modal dialog, the filter pop-overs' focus, the blurred
// layers of the built style sheet, and the export preview's figures at each
// width and in both languages.
import AxeBuilder from '@axe-core/playwright';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, expectCount, expectVisible, screenshot, startEnvironment, withPage } from './support/app.mjs';
import { MANY_HITS_WORD } from './support/home.mjs';
import { DEFAULT_PREFERENCES, resetPreferences } from './support/library.mjs';
import { receiptButton } from './support/receipt.mjs';
import {
  area,
  escapeRegExp,
  listColumn,
  multiSelect,
  navItem,
  openConversation,
  option,
  rootState,
  row,
  searchInput,
} from './support/ui.mjs';

// A conversation whose tool call and tool result are each far taller than
// their blocks (drawn in pieces), and a result of a few dozen lines that
// still scrolls in its block (drawn whole).
const TOOLS_TITLE = 'Deploy and read the log';
const DEPLOY = Array.from({ length: 900 }, (_, i) => `echo "step ${i + 1} of the deploy" && ./deploy --part ${i + 1}`).join('\n');
const LOG = Array.from({ length: 700 }, (_, i) => `log line ${i + 1} GET /api/items/${(i * 37) % 1000} ${[200, 404, 500][i % 3]} in ${i % 90} ms`).join('\n');
const STATUS = Array.from({ length: 40 }, (_, i) => `replica ${i + 1}: healthy`).join('\n');

function writeToolTranscript(root) {
  const id = 'cccccccc-3333-4333-8333-000000000001';
  const folder = path.join(root, '.claude/projects/-home-dev-deploy');
  fs.mkdirSync(folder, { recursive: true });
  // The newest conversation, on the list's first page.
  const start = Date.now() - 30_000;
  const call = (tool, input) => ({ type: 'assistant', message: { role: 'assistant', content: [{ type: 'tool_use', id: tool, name: 'Bash', input }] } });
  const result = (tool, content) => ({ type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: tool, content }] } });
  const records = [
    { type: 'user', message: { role: 'user', content: TOOLS_TITLE } },
    call('toolu_deploy', { command: DEPLOY }),
    result('toolu_deploy', LOG),
    call('toolu_status', { command: 'status --all' }),
    result('toolu_status', STATUS),
  ];
  const lines = records.map((record, i) =>
    JSON.stringify({ sessionId: id, uuid: `${id}-${i}`, cwd: '/home/dev/deploy', timestamp: new Date(start + i * 1000).toISOString(), ...record }),
  );
  fs.writeFileSync(path.join(folder, `${id}.jsonl`), `${lines.join('\n')}\n`);
}

let env;
before(async () => {
  env = await startEnvironment({ scan: false });
  writeToolTranscript(env.home.root);
  await env.app.scanAll();
});
after(async () => {
  await env?.stop();
});

const THEMES = ['light', 'dark'];

/** The axe violations of the page as it is, colour contrast aside, one line each. */
async function violations(page) {
  const { violations: found } = await new AxeBuilder({ page }).disableRules(['color-contrast']).analyze();
  return found.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

/** Runs axe in both themes; answers the violations, each named by where it was found. */
async function inBothThemes(page, where) {
  const found = [];
  for (const theme of THEMES) {
    await page.emulateMedia({ colorScheme: theme });
    await eventually(async () => assert.equal((await rootState(page)).theme, theme));
    for (const line of await violations(page)) found.push(`${where}, ${theme}: ${line}`);
  }
  return found;
}

const focused = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    return element ? element.getAttribute('aria-label') || element.textContent?.trim() || element.tagName : null;
  });

test('axe finds nothing on any page in either theme, colour contrast aside', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const found = [];
    // The library with a conversation open (a table, a task list, a code block).
    await openConversation(page, env.home.byKey.markdown.title);
    await expectVisible(page.getByRole('table'));
    found.push(...(await inBothThemes(page, 'library with a conversation')));

    await navItem(page, 'Search').click();
    await searchInput(page).fill(MANY_HITS_WORD);
    await expectVisible(page.locator('mark'));
    found.push(...(await inBothThemes(page, 'search with hits')));

    await navItem(page, 'Sources').click();
    await expectVisible(page.locator('.sources-page .parser-row'));
    found.push(...(await inBothThemes(page, 'sources')));

    await navItem(page, 'Export').click();
    await page.getByRole('button', { name: 'Preview export', exact: true }).click();
    await expectVisible(page.locator('.preview-figures'));
    found.push(...(await inBothThemes(page, 'export with a preview')));

    await navItem(page, 'Settings').click();
    await expectVisible(page.locator('#language-select'));
    await expectVisible(page.locator('.update-card'));
    found.push(...(await inBothThemes(page, 'settings')));

    await receiptButton(page).click();
    await expectVisible(page.getByRole('dialog', { name: 'Processing receipt' }));
    found.push(...(await inBothThemes(page, 'the receipt panel')));
    assert.deepEqual(found, []);
  });
});

// The tool blocks open, in each language: each scrolls in its block and is
// reached by the keyboard, under its title.
for (const { locale, list, viewer: viewerName, titles } of [
  { locale: 'en-US', list: 'Conversation list', viewer: 'Conversation viewer', titles: ['Tool call · Bash', 'Tool result'] },
  { locale: 'zh-CN', list: '对话列表', viewer: '对话查看器', titles: ['工具调用 · Bash', '工具结果'] },
]) {
  test(`axe finds nothing on open tool blocks that scroll, in ${locale} and either theme`, async (t) => {
    await env.app.invoke('update_ui_preferences', {
      preferences: { ...DEFAULT_PREFERENCES, display_fields: ['user', 'assistant', 'tool_call', 'tool_result'] },
    });
    try {
      await withPage(env, t, { locale }, async ({ page }) => {
        await row(area(page, list), TOOLS_TITLE).click();
        const viewer = area(page, viewerName);
        await expectVisible(viewer.getByRole('heading', { name: TOOLS_TITLE, exact: true }));
        const folds = viewer.locator('details.folded-block');
        await expectCount(folds, 4);
        for (let i = 0; i < 4; i += 1) {
          await folds.nth(i).locator('summary').click();
          await expectVisible(folds.nth(i).locator('.json-block'));
        }
        await expectCount(viewer.locator('.json-block.json-pieces'), 2);
        // Each block taller inside than it shows.
        const blocks = await viewer.locator('.json-block').evaluateAll((all) =>
          all.map((block) => ({ pieces: block.matches('.json-pieces'), scrolls: block.scrollHeight > block.clientHeight || block.scrollWidth > block.clientWidth })),
        );
        assert.deepEqual(blocks, [
          { pieces: true, scrolls: true },
          { pieces: true, scrolls: true },
          { pieces: false, scrolls: false },
          { pieces: false, scrolls: true },
        ]);
        const found = await inBothThemes(page, `tool blocks open, ${locale}`);
        // The blocks that scroll are tab stops named by their titles; the one that does not is none.
        const stops = await viewer.locator('.json-block[tabindex="0"]').evaluateAll((all) => all.map((block) => block.getAttribute('aria-label')));
        t.diagnostic(`tab stops: ${JSON.stringify(stops)}`);
        assert.deepEqual(found, []);
        assert.deepEqual(stops, [titles[0], titles[1], titles[1]]);
        // From its title, Tab goes to the block, and the keys scroll it.
        await folds.first().locator('summary').focus();
        await page.keyboard.press('Tab');
        const block = folds.first().locator('.json-block');
        await eventually(async () => assert.equal(await block.evaluate((element) => element === document.activeElement), true));
        await page.keyboard.press('PageDown');
        await eventually(async () => assert.ok((await block.evaluate((element) => element.scrollTop)) > 100));
        for (const theme of THEMES) {
          await page.emulateMedia({ colorScheme: theme });
          await eventually(async () => assert.equal((await rootState(page)).theme, theme));
          await screenshot(page, `tool-block-focused-${locale}-${theme}`);
        }
      });
    } finally {
      await resetPreferences(env.app);
    }
  });
}

test('the receipt panel holds the focus while open and gives it back on Escape', async (t) => {
  await withPage(env, t, async ({ page }) => {
    // The button waits for the page's first runs; focus() does not wait.
    await eventually(async () => assert.equal(await receiptButton(page).isEnabled(), true));
    await receiptButton(page).focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Processing receipt' });
    await expectVisible(dialog);
    await eventually(async () => assert.equal(await focused(page), 'Close processing receipt'));
    // Tab and Shift+Tab never leave the panel for the page underneath.
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      assert.equal(await dialog.evaluate((panel) => panel.contains(document.activeElement)), true, key);
    }
    await page.keyboard.press('Escape');
    await expectCount(dialog, 0);
    await eventually(async () => assert.equal(await focused(page), 'Processing receipt'));
  });
});

test('a filter pop-over gives the focus back on Escape and closes when the focus leaves it', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const list = listColumn(page);
    const toggle = multiSelect(list, 'Filter by source');
    const popover = page.locator('.multi-select-popover');

    await toggle.click();
    await option(popover, 'Codex').focus();
    await page.keyboard.press('Escape');
    await expectCount(popover, 0);
    assert.equal(await toggle.evaluate((button) => button === document.activeElement), true);

    // Open from the keyboard, walk through the choices and out of them.
    await page.keyboard.press('Enter');
    await expectVisible(popover);
    const boxes = await popover.getByRole('checkbox').count();
    for (let i = 0; i <= boxes; i += 1) await page.keyboard.press('Tab');
    await expectCount(popover, 0);
    assert.equal(await toggle.evaluate((button) => button.getAttribute('aria-expanded')), 'false');
  });
});

test('the top bar, the viewer header, the narrow viewer\'s way back and the receipt overlay blur what scrolls beneath them', async (t) => {
  await withPage(env, t, async ({ page }) => {
    // The style sheet as served keeps the standard property beside the prefixed one.
    const sheet = await page.evaluate(async () => {
      const link = document.querySelector('link[rel="stylesheet"]');
      return (await fetch(link.href)).text();
    });
    for (const selector of ['.top-bar', '.viewer-header', '.receipt-overlay', '.split-view.is-viewer-open .split-back']) {
      const rule = new RegExp(`(^|})${escapeRegExp(selector)}\\{([^}]*)\\}`).exec(sheet)?.[2] ?? '';
      assert.match(rule, /(^|;)backdrop-filter:blur/, `${selector} {${rule}}`);
      assert.match(rule, /-webkit-backdrop-filter:blur/, `${selector} {${rule}}`);
    }
    const blur = (selector) => page.locator(selector).first().evaluate((element) => getComputedStyle(element).backdropFilter);
    await openConversation(page, env.home.byKey.markdown.title);
    assert.match(await blur('.viewer-header'), /^blur\(/);
    assert.match(await blur('.top-bar'), /^blur\(/);
    // At 760 px the open conversation stands in the list's place, under its bar back to the list.
    await page.setViewportSize({ width: 760, height: 800 });
    await expectVisible(page.getByRole('button', { name: 'Back to the list', exact: true }));
    assert.match(await blur('.split-back'), /^blur\(/);
    await page.setViewportSize({ width: 1280, height: 800 });
    await receiptButton(page).click();
    assert.match(await blur('.receipt-overlay'), /^blur\(/);
  });
});

// The preview's figures at the window's widths, in both languages, with a
// size that takes the most room ("200.0 KB").
for (const locale of ['en-US', 'zh-CN']) {
  test(`the export preview's figures are whole at every width in ${locale}`, async (t) => {
    await withPage(env, t, { locale }, async ({ page }) => {
      await page.route('**/invoke/preview_batch_export', (route) =>
        route.fulfill({
          contentType: 'application/json',
          body: JSON.stringify({
            session_count: 400,
            file_count: 400,
            estimated_bytes: 204_800,
            indexed_sessions: 400,
            on_demand_sessions: 0,
          }),
        }),
      );
      // Export is the third entry from the end of the main navigation in either language.
      await expectVisible(page.locator('.sidebar-recent .recent-item').first());
      const entries = page.getByRole('navigation').first().getByRole('button');
      await entries.nth((await entries.count()) - 3).click();
      await page.locator('.export-page .primary-button').first().click();
      await expectVisible(page.locator('.preview-figures'));
      const faults = [];
      for (const width of [800, 840, 1024, 1280, 1920]) {
        await page.setViewportSize({ width, height: 800 });
        const found = await page.locator('.preview-figures').evaluate((figures) => {
          const panel = figures.closest('.export-panel').getBoundingClientRect();
          return [...figures.querySelectorAll('strong')].flatMap((figure) => {
            const box = figure.getBoundingClientRect();
            const lineHeight = parseFloat(getComputedStyle(figure).lineHeight) || 24;
            const problems = [];
            if (box.height > lineHeight * 1.5) problems.push(`"${figure.textContent}" wraps`);
            if (figure.scrollWidth > figure.parentElement.clientWidth) problems.push(`"${figure.textContent}" overflows its box`);
            if (box.right > panel.right + 0.5 || box.left < panel.left - 0.5) problems.push(`"${figure.textContent}" is cut off`);
            return problems;
          });
        });
        for (const fault of found) faults.push(`${width}: ${fault}`);
      }
      if (faults.length) await screenshot(page, `export-preview-${locale}`);
      assert.deepEqual(faults, []);
    });
  });
}
