// A first scan cancelled from the sources page part-way through its index:
// the page says it was cancelled and how many conversations became
// searchable, and the run claims no more than a search finds. A cancel that
// comes once the scan has ended: the page says it had already finished.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  QUENDREL_BIN,
  eventually,
  expectText,
  expectVisible,
  holdCommand,
  startEnvironment,
  withPage,
} from './support/app.mjs';
import { navItem } from './support/ui.mjs';

// Enough transcripts that the index build is still going when the cancel comes.
const BULK = 2000;
// Every message of a bulk conversation carries the word, and it has six.
const BULK_MESSAGES = 6;

// While this file exists, each write of the index's journal waits a
// millisecond (the slow disk preloaded into the executable): the index build
// takes seconds however fast the machine, so the page's cancel lands in it.
const SLOW_DISK_PRELOAD = path.resolve(
  process.env.QUENDREL_SLOW_DISK_PRELOAD ??
    path.join(path.dirname(QUENDREL_BIN), 'tests/lib/libquendrel_slow_disk_preload.so'),
);
const slowFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'quendrel-slow-index-'));
const slowIndex = path.join(slowFolder, 'slow');

let env;
before(async () => {
  fs.writeFileSync(slowIndex, '');
  env = await startEnvironment({
    home: { bulk: BULK },
    scan: false,
    app: {
      env: {
        LD_PRELOAD: SLOW_DISK_PRELOAD,
        QUENDREL_TEST_SLOW_MS: '1',
        QUENDREL_TEST_SLOW_INDEX_WHILE: slowIndex,
      },
    },
  });
});
after(async () => {
  await env?.stop();
  fs.rmSync(slowFolder, { recursive: true, force: true });
});

const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const summary = (page) => page.locator('.sources-summary');

// The sources page, reached through the main navigation (named in the
// page's language).
async function sourcesPage(page, { nav = 'Main navigation', name = 'Sources' } = {}) {
  const item =
    nav === 'Main navigation'
      ? navItem(page, name)
      : page.getByRole('navigation', { name: nav }).getByRole('button', { name, exact: true });
  await item.click();
  const section = page.getByRole('region', { name, exact: true });
  await expectVisible(section.getByRole('heading', { name, exact: true, level: 1 }));
  return section;
}

// The first scan leaves the marker that makes every page load scan again;
// without it the page opens over the runs as they are.
const noStartupScan = () => fs.rmSync(path.join(env.home.dataDir, 'scan-authorized'), { force: true });

// The bulk conversations a search finds.
async function searchableBulk() {
  const page = await env.app.invoke('search_sessions', { query: { text: 'Bulk', offset: 0, limit: 1 } });
  return page.total / BULK_MESSAGES;
}

test('a scan cancelled part-way says how far it came, and claims no more than a search finds', async (t) => {
  const total = env.home.sessions.filter((s) => s.product !== 'antigravity').length + BULK;
  let runId;
  await withPage(env, t, async ({ page, watch }) => {
    const section = await sourcesPage(page);
    await button(section, 'Start scan').click();
    // Into the index build: some conversations done, most not.
    const progress = section.locator('.sources-progress');
    await eventually(async () => {
      const [, done] = /^(\d+) \/ (\d+) files/.exec(await progress.innerText({ timeout: 500 })) ?? [];
      assert.ok(Number(done) > 0, 'the index build has not begun');
    }, 30_000);
    await button(section, 'Cancel scan').click();
    runId = watch.invoked('cancel_core_task').at(-1)?.args.processingRunId;
    assert.ok(runId, 'no cancel was sent');

    const run = await env.app.waitForRun(runId, 30_000);
    t.diagnostic(`cancelled at ${run.progress.completed_units} of ${run.progress.total_units}, ${run.counts.succeeded} added`);
    assert.equal(run.status, 'cancelled');
    assert.equal(run.progress.phase, 'indexing');
    assert.equal(run.progress.total_units, total);
    assert.ok(run.progress.completed_units < total, `${run.progress.completed_units} of ${total}`);
    assert.equal(run.counts.succeeded + run.counts.failed, run.progress.completed_units);
    // Added: what became searchable, the bulk and the few generated
    // conversations the build got to; nothing beyond.
    const bulk = await searchableBulk();
    assert.ok(bulk <= run.counts.succeeded, `${bulk} bulk conversations searchable, ${run.counts.succeeded} added`);
    assert.ok(run.counts.succeeded <= bulk + env.home.sessions.length, `${run.counts.succeeded} added`);

    await expectText(summary(page).locator('h2'), 'Scan cancelled');
    await expectText(summary(page).locator('.status-chip'), 'Cancelled');
    await expectText(
      summary(page).locator('.sources-after-cancel'),
      `${run.counts.succeeded} of ${total} conversations were indexed before the scan stopped.`,
    );
    // The whole catalogue was written before the index build began.
    await expectVisible(section.getByText(`Cataloged ${total} conversations · 3 parsers`, { exact: true }));
  });

  // Opened again, in Chinese: the stored run says it was cancelled.
  noStartupScan();
  await withPage(env, t, { locale: 'zh-CN' }, async ({ page }) => {
    await sourcesPage(page, { nav: '主导航', name: '数据源' });
    await expectText(summary(page).locator('h2'), '扫描已取消');
    await expectText(summary(page).locator('.status-chip'), '已取消');
  });
});

test('a cancel that comes after the scan ended says it had already finished', async (t) => {
  // The disk as fast as it is from here on.
  fs.rmSync(slowIndex, { force: true });
  // The page's polls of the run are held: it still shows the scan running
  // when the scan has in fact ended, and its cancel comes too late.
  noStartupScan();
  await withPage(env, t, async ({ page }) => {
    const release = await holdCommand(page, 'get_core_task');
    const section = await sourcesPage(page);
    await button(section, 'Scan again').click();
    await expectText(summary(page).locator('h2'), 'Scanning local conversations…');
    const [started] = await env.app.invoke('list_recent_runs');
    const run = await env.app.waitForRun(started.processing_run_id, 120_000);
    assert.equal(run.status, 'succeeded');

    await button(section, 'Cancel scan').click();
    release();
    await expectText(summary(page).locator('h2'), 'The scan had already finished');
    await expectText(
      summary(page).locator('.sources-after-cancel'),
      'It ended before the cancel arrived, so nothing was stopped.',
    );
    const after = await env.app.invoke('get_core_task', { processingRunId: run.processing_run_id });
    assert.equal(after.status, 'succeeded');
  });
});
