#!/usr/bin/env node
// How fast the export page, the receipts and the settings page are in
// headless Chromium against `quendrel --serve`, each figure printed beside
// the limit it is held against:
//
//   preview   the batch preview over a library of --sessions sessions: from
//             the click to the drawn figures, beside the back end's own time
//   start     starting the batch: from the click to the drawn receipt, beside
//             the back end's own time (the batch is cancelled at once)
//   receipts  the processing-receipt panel and the batch receipt with
//             --errors errors: from the click to the first rows drawn
//             (limit 100 ms), and how many rows were drawn at once
//   settings  each settings change: from the change to its frame drawn
//             (limit one frame, 16.7 ms)
//
// The library is a generated home of small Codex and Claude Code transcripts,
// scanned once. The receipts' errors are put into the answers the page reads
// (the page is what is measured; a real run with 10,000 errors would take a
// home of 10,000 damaged files).
//
// Run by hand from frontend/ after building the executable:
//   node bench/export-bench.mjs [--sessions 50000] [--errors 10000] [--runs 5]
//        [--parts preview,start,receipts,settings] [--dir /tmp] [--keep]
// QUENDREL_BIN names the executable (default ../build/default/quendrel).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { launchBrowser, startApp } from '../e2e/support/app.mjs';
import { addBulkSessions, emptyHome } from '../e2e/support/home.mjs';
import { receiptButton } from '../e2e/support/receipt.mjs';
import { multiSelect, navItem } from '../e2e/support/ui.mjs';
import { benchPage, median, timedInvoke } from './page-timing.mjs';

const { values: options } = parseArgs({
  options: {
    sessions: { type: 'string', default: '50000' },
    errors: { type: 'string', default: '10000' },
    runs: { type: 'string', default: '5' },
    parts: { type: 'string', default: 'preview,start,receipts,settings' },
    dir: { type: 'string', default: os.tmpdir() },
    keep: { type: 'boolean', default: false },
  },
});
const SESSIONS = Number(options.sessions);
const ERRORS = Number(options.errors);
const RUNS = Number(options.runs);
const PARTS = new Set(options.parts.split(','));
const OPEN_LIMIT_MS = 100;
const FRAME_MS = 1000 / 60;

// ---------------------------------------------------------- measurements

// Installed in the page before its own script, after installTiming.
function instrument() {
  performance.setResourceTimingBufferSize(1_000_000);
  const { afterPaint, when } = window.__timing;
  // The timing of the last call of `command`; entries are added a little
  // after the answer, so wait for it.
  const resource = async (command) => {
    for (let i = 0; i < 100; i += 1) {
      const entry = performance
        .getEntriesByType('resource')
        .filter((e) => e.name.endsWith(`/invoke/${command}`))
        .at(-1);
      if (entry) return entry;
      await new Promise((r) => setTimeout(r, 20));
    }
    return { requestStart: NaN, responseEnd: NaN };
  };
  // From the next event of `type` (its time stamp) to the frame after
  // `test` holds.
  const timeEvent = (type, test) =>
    new Promise((resolve) => {
      document.addEventListener(
        type,
        (event) => {
          const at = event.timeStamp;
          when(test)
            .then(afterPaint)
            .then((drawn) => resolve({ at, drawn }));
        },
        { capture: true, once: true },
      );
    });
  // Makes a change the way a person's pick arrives (the control's new value,
  // then its event) and times it: to the main thread being free again (the
  // change's work done, ready to be drawn), and to the end of the next frame,
  // which shows it.
  const timeChange = async (selector, value) => {
    const control = document.querySelector(selector);
    const at = performance.now();
    if (value === undefined) {
      control.click();
    } else {
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(control, value);
      control.dispatchEvent(new Event('change', { bubbles: true }));
    }
    const handled = performance.now();
    const free = await new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.now());
      channel.port2.postMessage(0);
    });
    const drawn = await afterPaint();
    return { handled: handled - at, work: free - at, frame: drawn - at };
  };
  window.__bench = { afterPaint, when, resource, timeEvent, timeChange };
}

const ms = (value) => (Number.isFinite(value) ? `${value.toFixed(1)} ms` : 'n/a');
function report(figure, ours, comparedWith) {
  console.log(`  ${figure.padEnd(62)} ${ours.padStart(12)}   vs ${comparedWith}`);
}

// The measured pages: this file's instruments, 30 s a step.
const PAGE = { instrument, timeout: 30_000 };

// ------------------------------------------------------------ the parts

const FILTER = {
  source_product_id: null,
  updated_after: null,
  updated_before: null,
  scope: 'full_conversation',
  format: 'markdown',
  display_fields: ['user', 'assistant'],
};

async function measurePreviewAndStart(browser, app, outDir) {
  console.log(`\nThe export page over ${SESSIONS} sessions`);
  const alone = [];
  for (let i = 0; i < RUNS; i += 1) alone.push((await timedInvoke(app, 'preview_batch_export', { filter: FILTER })).ms);

  const clickToDrawn = [];
  const asWaited = [];
  const startToDrawn = [];
  const startAsWaited = [];
  let counted = null;
  for (let run = 0; run < RUNS; run += 1) {
    const session = await benchPage(browser, app, PAGE);
    const { page } = session;
    await navItem(page, 'Export').click();
    const button = page.getByRole('button', { name: 'Preview export', exact: true });
    await button.waitFor();
    await page.evaluate(() => {
      window.__bench.preview = window.__bench.timeEvent('click', () => document.querySelector('.preview-figures'));
    });
    await button.click();
    const preview = await page.evaluate(async () => {
      const r = await window.__bench.preview;
      const answer = await window.__bench.resource('preview_batch_export');
      return { ...r, wait: answer.responseEnd - answer.requestStart };
    });
    clickToDrawn.push(preview.drawn - preview.at);
    asWaited.push(preview.wait);
    counted = await page.locator('.preview-figures').innerText();

    if (PARTS.has('start')) {
      const folder = path.join(outDir, `batch-${run}`);
      fs.mkdirSync(folder, { recursive: true });
      await page.getByLabel('Export folder (full path)', { exact: true }).fill(folder);
      await page.evaluate(() => {
        // The receipt of the new task (it replaces the last one shown).
        const before = document.querySelector('.export-receipt');
        window.__bench.start = window.__bench.timeEvent('click', () => {
          const receipt = document.querySelector('.export-receipt');
          return receipt !== null && receipt !== before;
        });
      });
      await page.getByRole('button', { name: 'Choose folder and start', exact: true }).click();
      const started = await page.evaluate(async () => {
        const r = await window.__bench.start;
        const answer = await window.__bench.resource('start_batch_export');
        return { ...r, wait: answer.responseEnd - answer.requestStart };
      });
      startToDrawn.push(started.drawn - started.at);
      startAsWaited.push(started.wait);
      // Only the start is measured: stop the task and let it end.
      const [task] = (await app.invoke('list_batch_exports')).slice(-1);
      await app.invoke('cancel_batch_export', { taskId: task.task_id }).catch(() => {});
      await app.waitForBatchExport(task.task_id, Infinity);
      fs.rmSync(folder, { recursive: true, force: true });
    }
    await session.close();
  }
  report(`preview figures (${counted.replace(/\s+/g, ' ')})`, '', '');
  report('preview: click to drawn figures', ms(median(clickToDrawn)), 'the back end below + drawing');
  report('preview: back end, as the page waited for it', ms(median(asWaited)), 'the same call alone below');
  report('preview: back end alone (preview_batch_export)', ms(median(alone)), 'the figures above');
  if (startToDrawn.length) {
    report('start: click to drawn receipt', ms(median(startToDrawn)), 'the back end below + drawing');
    report('start: back end, as the page waited (start_batch_export)', ms(median(startAsWaited)), 'the figures above');
  }
}

function manyErrors(count, kind) {
  return Array.from({ length: count }, (_, i) =>
    kind === 'batch'
      ? {
          code: 'export.write_failed',
          message: `The file for session ${i} could not be written`,
          details: { session_id: `codex:bulk-${i}` },
        }
      : { code: 'adapter.parse_failed', message: `Line ${i} could not be read`, details: { line: i } },
  );
}

async function measureReceipts(browser, app) {
  console.log(`\nReceipts with ${ERRORS} errors`);
  const [realRun] = await app.invoke('list_recent_runs');
  const run = { ...realRun, status: 'partially_succeeded', errors: manyErrors(ERRORS, 'run') };
  run.counts = { ...run.counts, failed: ERRORS };
  const task = {
    task_id: 'batch-export-bench',
    status: 'partially_succeeded',
    output_directory: '/tmp/export-bench',
    completed_files: SESSIONS,
    total_files: SESSIONS,
    succeeded: SESSIONS - ERRORS,
    skipped: 0,
    failed: ERRORS,
    written_bytes: 123_456_789,
    errors: manyErrors(ERRORS, 'batch'),
  };
  const fulfil = (page) =>
    Promise.all([
      page.route('**/invoke/list_recent_runs', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([run]) }),
      ),
      page.route('**/invoke/list_batch_exports', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([task]) }),
      ),
    ]);

  const panel = [];
  const panelRows = [];
  const batch = [];
  const batchRows = [];
  for (let i = 0; i < RUNS; i += 1) {
    const session = await benchPage(browser, app, { ...PAGE, prepare: fulfil });
    const { page } = session;
    const receipt = receiptButton(page);
    await receipt.waitFor();
    while (await receipt.isDisabled()) await page.waitForTimeout(50);
    await page.evaluate(() => {
      window.__bench.panel = window.__bench.timeEvent('click', () => document.querySelector('.receipt-errors li'));
    });
    await receipt.click();
    const opened = await page.evaluate(() => window.__bench.panel);
    panel.push(opened.drawn - opened.at);
    panelRows.push(await page.locator('.receipt-errors li').count());
    await page.getByRole('button', { name: 'Close processing receipt', exact: true }).click();

    await navItem(page, 'Export').click();
    const summary = page.getByText(`${ERRORS} items need attention`, { exact: true });
    await summary.waitFor();
    await page.evaluate(() => {
      window.__bench.batch = window.__bench.timeEvent('click', () =>
        document.querySelector('.export-errors[open] li'),
      );
    });
    await summary.click();
    const unfolded = await page.evaluate(() => window.__bench.batch);
    batch.push(unfolded.drawn - unfolded.at);
    batchRows.push(await page.locator('.export-errors li').count());
    await session.close();
  }
  report('receipt panel: click to first error rows drawn', ms(median(panel)), `limit ${OPEN_LIMIT_MS} ms`);
  report('receipt panel: rows drawn at once', `${median(panelRows)} of ${ERRORS}`, 'the rest paged');
  report('batch receipt: click to first error rows drawn', ms(median(batch)), `limit ${OPEN_LIMIT_MS} ms`);
  report('batch receipt: rows drawn at once', `${median(batchRows)} of ${ERRORS}`, 'the rest paged');
}

async function measureSettings(browser, app) {
  console.log('\nThe settings page');
  const session = await benchPage(browser, app, PAGE);
  const { page } = session;
  await navItem(page, 'Settings').click();
  await page.locator('#theme-select').waitFor();
  const changes = [
    ['theme', '#theme-select', ['dark', 'light']],
    ['language', '#language-select', ['zh-CN', 'en']],
    ['sidebar recent content', '#sidebar-recent-mode-select', ['agents', 'agents_and_directories']],
    ['items per category', '#sidebar-recent-limit-select', ['1', '6']],
  ];
  const measure = async (label, selector, values) => {
    const handled = [];
    const work = [];
    const frame = [];
    for (let i = 0; i < RUNS * 2; i += 1) {
      // Let the save of the last change settle first.
      await page.waitForTimeout(150);
      await page.evaluate(() => window.__bench.afterPaint());
      const r = await page.evaluate(
        ([sel, value]) => window.__bench.timeChange(sel, value ?? undefined),
        [selector, values ? values[i % 2] : null],
      );
      handled.push(r.handled);
      work.push(r.work);
      frame.push(r.frame);
    }
    report(`settings: ${label}, the event's handler (median)`, ms(median(handled)), 'part of the work below');
    report(`settings: ${label}, the change's work (median)`, ms(median(work)), `limit one frame, ${FRAME_MS.toFixed(1)} ms`);
    report(`settings: ${label}, the change's work (slowest of ${work.length})`, ms(Math.max(...work)), `limit ${FRAME_MS.toFixed(1)} ms`);
    report(`settings: ${label}, to the end of the next frame (median)`, ms(median(frame)), 'the work + the frame');
  };
  for (const [label, selector, values] of changes) await measure(label, selector, values);
  // The display fields: a check box of the multi-select.
  await multiSelect(page, 'Display fields').click();
  const box = page.getByRole('checkbox', { name: /Work process \(tool calls\)/ }).first();
  await box.evaluate((element) => element.setAttribute('data-bench-box', ''));
  await measure('display fields', '[data-bench-box]', null);
  await session.close();
}

// ------------------------------------------------------------------ main

const home = emptyHome(path.join(options.dir, 'quendrel-export-bench-'));
const { root } = home;
const outDir = path.join(root, 'out');
let app;
let browser;
try {
  let begin = performance.now();
  const bytes = addBulkSessions(root, SESSIONS);
  console.log(`Wrote ${SESSIONS} sessions (${(bytes / 2 ** 20).toFixed(1)} MiB) in ${ms(performance.now() - begin)}`);
  app = await startApp(home);
  begin = performance.now();
  const scan = await app.scanAll();
  console.log(`Scanned them (${scan.status}, ${scan.counts.succeeded} added) in ${ms(performance.now() - begin)}`);
  browser = await launchBrowser();
  if (PARTS.has('preview') || PARTS.has('start')) await measurePreviewAndStart(browser, app, outDir);
  if (PARTS.has('receipts')) await measureReceipts(browser, app);
  if (PARTS.has('settings')) await measureSettings(browser, app);
} finally {
  await browser?.close().catch(() => {});
  await app?.stop();
  if (!options.keep) fs.rmSync(root, { recursive: true, force: true });
}
