// The sources page: the summary of the local index, a scan started and
// cancelled from the page with its progress, and the three parsers.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { expectCount, expectText, expectVisible, startEnvironment, withPage } from './support/app.mjs';
import { navItem } from './support/ui.mjs';

// Enough transcripts that a scan from the page is still running when it is cancelled.
const BULK = 3000;

let env;
before(async () => {
  // Nothing scanned yet: the page's own scan is the first.
  env = await startEnvironment({ home: { bulk: BULK }, scan: false });
});
after(async () => {
  await env?.stop();
});

const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const summary = (page) => page.locator('.sources-summary');

async function sourcesPage(page) {
  await navItem(page, 'Sources').click();
  const section = page.getByRole('region', { name: 'Sources', exact: true });
  await expectVisible(section.getByRole('heading', { name: 'Sources', exact: true, level: 1 }));
  return section;
}

test('a scan started from the page shows its progress and can be cancelled', async (t) => {
  await withPage(env, t, async ({ page, watch }) => {
    const section = await sourcesPage(page);
    await expectText(summary(page).locator('.status-chip'), 'Not scanned');
    await expectText(summary(page).locator('h2'), 'No local index yet');
    await expectVisible(section.getByText('Cataloged 0 conversations · 3 parsers', { exact: true }));

    await button(section, 'Start scan').click();
    await expectText(summary(page).locator('.status-chip'), 'Scanning');
    await expectText(summary(page).locator('h2'), 'Scanning local conversations…');
    // The main button waits while the scan runs; the cancel button is beside it.
    assert.equal(await button(section, 'Scanning').isDisabled(), true);
    const bar = section.getByRole('progressbar', { name: 'Scan progress', exact: true });
    await expectVisible(bar);
    const progress = section.locator('.sources-progress');
    await expectText(progress, /^\d+ \/ (\d+|…) files \d+%$/);
    // Every parser row says a scan is running.
    await expectText(section.locator('.parser-row .status-chip').first(), 'Scanning');

    const percent = Number(/(\d+)%/.exec(await progress.innerText())[1]);
    assert.ok(percent >= 0 && percent < 100, `${percent}%`);
    assert.equal(Number(await bar.getAttribute('aria-valuenow')), percent);

    await button(section, 'Cancel scan').click();
    const runId = watch.invoked('cancel_core_task').at(-1)?.args.processingRunId;
    assert.ok(runId, 'no cancel was sent');
    // The page stops following once the run has ended.
    await expectVisible(button(section, 'Scan again').or(button(section, 'Start scan')), 20_000);
    await expectCount(bar, 0);
    const run = await env.app.invoke('get_core_task', { processingRunId: runId });
    assert.equal(run.status, 'cancelled');
    t.diagnostic(`cancelled at ${run.progress.phase}, ${run.progress.completed_units} of ${run.progress.total_units} files`);
  });
});

test('the three parsers are listed in order with their folders, counts and states', async (t) => {
  const run = await env.app.scanAll();
  assert.equal(run.status, 'succeeded');
  const count = (product) =>
    env.home.sessions.filter((s) => s.product === product).length +
    (product === 'claude_code' ? env.home.bulk.length : 0);
  const total = count('claude_code') + count('codex');
  await withPage(env, t, async ({ page }) => {
    const section = await sourcesPage(page);
    await expectText(summary(page).locator('.status-chip'), 'Ready');
    await expectText(summary(page).locator('h2'), 'Local index ready');
    await expectVisible(section.getByText(`Cataloged ${total} conversations · 3 parsers`, { exact: true }));
    await expectVisible(button(section, 'Scan again'));
    await expectCount(button(section, 'Cancel scan'), 0);

    await expectText(section.getByRole('heading', { name: /^Configured Parsers/ }), 'Configured Parsers 3');
    const rows = section.locator('.parser-row');
    const read = await rows.evaluateAll((items) =>
      items.map((item) => ({
        name: item.querySelector('.parser-name')?.textContent,
        folder: item.querySelector('.parser-folder')?.textContent,
        tooltip: item.querySelector('.parser-folder')?.getAttribute('title'),
        count: item.querySelector('.parser-count')?.textContent,
        state: item.querySelector('.status-chip')?.textContent,
        icon: Boolean(item.querySelector('svg, img')),
      })),
    );
    assert.deepEqual(read, [
      { name: 'Antigravity', folder: '~/.gemini/antigravity-cli', tooltip: '~/.gemini/antigravity-cli', count: '0 conversations', state: 'Not scanned', icon: true },
      { name: 'Claude Code', folder: '~/.claude/projects', tooltip: '~/.claude/projects', count: `${count('claude_code')} conversations`, state: 'Ready', icon: true },
      { name: 'Codex', folder: '~/.codex/sessions', tooltip: '~/.codex/sessions', count: `${count('codex')} conversations`, state: 'Ready', icon: true },
    ]);
    // Three parsers need no filter box; it comes only with more than five.
    assert.equal(await section.getByRole('searchbox').count(), 0);
    await expectVisible(
      section.getByText('Builds a removable, rebuildable local search index without changing source files.', { exact: true }),
    );
  });
});
