#!/usr/bin/env node
// How fast one long Markdown message of 1.1 MB is shown in full, in headless
// Chromium against `quendrel --serve`, for two messages: code blocks and
// tables alone, and every kind of block (headings, prose with links, lists,
// quotes, code blocks and tables of every size). For each, in a window of
// --window (default 1000x700), the median of --runs runs with the worst
// beside it:
//
//   first screen  from the press on "Show full message" to the frame that
//                 shows the message's text in view drawn as Markdown (limit:
//                 no slower than before the message was drawn whole, 1.0 s)
//   whole         from the press to every piece of the message drawn (the
//                 column's height then the real layout's); "never" when
//                 pieces wait to come near the view
//   longest task  the longest main-thread task between the press and the
//                 whole message drawn (or 10 s)
//   heights       the column's height once drawn, after the window is made
//                 --narrow wide and settles (and how long that took), and
//                 back
//
// Run by hand from frontend/ after building the executable:
//   node bench/long-message-bench.mjs [--runs 5] [--window 1000x700]
//        [--narrow 840] [--dir /tmp] [--keep]
// QUENDREL_BIN names the executable (default ../build/default/quendrel).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { launchBrowser, openPage, startApp } from '../e2e/support/app.mjs';
import { emptyHome } from '../e2e/support/home.mjs';
import { blocksReport, mixedReport } from '../e2e/support/reports.mjs';
import { openConversation } from '../e2e/support/ui.mjs';
import { median } from './page-timing.mjs';

const { values: options } = parseArgs({
  options: {
    runs: { type: 'string', default: '5' },
    window: { type: 'string', default: '1000x700' },
    narrow: { type: 'string', default: '840' },
    dir: { type: 'string', default: os.tmpdir() },
    keep: { type: 'boolean', default: false },
  },
});
const RUNS = Number(options.runs);
const [WIDTH, HEIGHT] = options.window.split('x').map(Number);
const NARROW = Number(options.narrow);
const FIRST_SCREEN_LIMIT_MS = 1000;
const WHOLE_WAIT_MS = 10_000;

const CASES = [
  { title: 'Bench the tables and listings', label: 'code blocks and tables, 1.1 MB', text: blocksReport(8, 1_100_000) },
  { title: 'Bench the mixed report', label: 'every kind of block, 1.1 MB', text: mixedReport(9, 1_100_000) },
];

function writeHome(home) {
  const start = Date.now() - 3_600_000;
  CASES.forEach(({ title, text }, n) => {
    const id = `cccccccc-3333-4333-8333-00000000000${n}`;
    const folder = path.join(home.root, `.claude/projects/-home-bench-long-${n}`);
    fs.mkdirSync(folder, { recursive: true });
    const records = [
      { type: 'user', message: { role: 'user', content: title } },
      { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text }] } },
    ];
    const lines = records.map((record, i) =>
      JSON.stringify({ sessionId: id, uuid: `${id}-${i}`, cwd: `/home/bench/long-${n}`, timestamp: new Date(start + n * 60_000 + i * 1000).toISOString(), ...record }),
    );
    fs.writeFileSync(path.join(folder, `${id}.jsonl`), `${lines.join('\n')}\n`);
  });
}

// Installed in the page before its own script: the long tasks, and a watch
// that, from the press on the button, notes the first frame whose view
// shows the message drawn and the first with no piece waiting.
function instrument() {
  const tasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) tasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  window.__long = {
    tasks,
    watch(card) {
      const column = card.closest('.split-viewer');
      const found = { pressed: 0, first: null, whole: null };
      const inView = (element) => {
        const box = column.getBoundingClientRect();
        const rect = element.getBoundingClientRect();
        return rect.bottom > box.top && rect.top < box.bottom && rect.height > 0;
      };
      const look = () => {
        const now = performance.now();
        if (found.first === null) {
          const pending = [...card.querySelectorAll('.markdown-pending')].some(inView);
          const drawn = [...card.querySelectorAll('.markdown-piece p, .markdown-piece li, .markdown-piece td, .markdown-piece pre')].some(inView);
          if (!pending && drawn) found.first = now - found.pressed;
        }
        if (found.whole === null && card.querySelector('.markdown-piece') && !card.querySelector('.markdown-pending')) found.whole = now - found.pressed;
        if (found.whole === null || found.first === null) requestAnimationFrame(look);
      };
      card.querySelector('.expand-button').addEventListener(
        'click',
        () => {
          found.pressed = performance.now();
          requestAnimationFrame(look);
        },
        { capture: true, once: true },
      );
      return found;
    },
  };
}

// The column's height once it has held for ten frames, and when it started holding.
const steadyHeight = (page) =>
  page.evaluate(async () => {
    const column = document.querySelector('.library-split-view .split-viewer');
    const from = performance.now();
    let height = -1;
    let since = from;
    for (let same = 0; same < 10; ) {
      await new Promise((done) => requestAnimationFrame(done));
      const now = column.scrollHeight;
      if (now === height) same += 1;
      else {
        same = 0;
        since = performance.now();
      }
      height = now;
    }
    return { height, ms: since - from };
  });

async function measure(browser, app, { title }) {
  const session = await openPage(browser, app, { viewport: { width: WIDTH, height: HEIGHT }, prepare: (page) => page.addInitScript(instrument) });
  const { page } = session;
  try {
    const viewer = await openConversation(page, title);
    const card = viewer.locator('.message-card').nth(1);
    await card.locator('.expand-button').waitFor();
    await card.evaluate((element) => {
      window.__found = window.__long.watch(element);
    });
    await card.locator('.expand-button').click();
    const end = Date.now() + WHOLE_WAIT_MS;
    let found;
    for (;;) {
      found = await page.evaluate(() => window.__found);
      if ((found.first !== null && found.whole !== null) || Date.now() > end) break;
      await page.waitForTimeout(50);
    }
    const longest = await page.evaluate(
      ({ to }) => {
        const { pressed } = window.__found;
        const during = window.__long.tasks.filter((task) => task.start + task.duration >= pressed && task.start <= pressed + to);
        return Math.max(0, ...during.map((task) => task.duration));
      },
      { to: found.whole ?? WHOLE_WAIT_MS },
    );
    const drawn = await steadyHeight(page);
    await page.setViewportSize({ width: NARROW, height: HEIGHT });
    const narrow = await steadyHeight(page);
    await page.setViewportSize({ width: WIDTH, height: HEIGHT });
    const back = await steadyHeight(page);
    return { first: found.first, whole: found.whole, longest, heights: [drawn, narrow, back] };
  } finally {
    await session.close();
  }
}

const ms = (value) => (value === null ? 'never' : `${Math.round(value)} ms`);

const home = emptyHome(path.join(options.dir, 'quendrel-long-message-bench-'));
writeHome(home);
const app = await startApp(home);
const browser = await launchBrowser();
try {
  await app.scanAll();
  console.log(`window ${WIDTH}x${HEIGHT}, ${RUNS} runs, ${process.env.QUENDREL_BIN ?? '../build/default/quendrel'}`);
  for (const entry of CASES) {
    const runs = [];
    for (let i = 0; i < RUNS; i += 1) runs.push(await measure(browser, app, entry));
    const firsts = runs.map((run) => run.first ?? Infinity);
    const wholes = runs.map((run) => run.whole ?? Infinity);
    const longest = runs.map((run) => run.longest);
    // (A run that never drew the whole message counts as the slowest.)
    const mid = (values) => {
      const finite = values.filter(Number.isFinite);
      return finite.length > values.length / 2 ? median(values) : null;
    };
    const worst = (values) => {
      const value = Math.max(...values);
      return value === Infinity ? null : value;
    };
    console.log(`${entry.label}:`);
    console.log(`  first screen ${ms(mid(firsts))} (worst ${ms(worst(firsts))}), limit ${FIRST_SCREEN_LIMIT_MS} ms`);
    console.log(`  whole drawn  ${ms(mid(wholes))} (worst ${ms(worst(wholes))})`);
    console.log(`  longest task ${ms(mid(longest))} (worst ${ms(worst(longest))})`);
    const [drawn, narrow, back] = runs.at(-1).heights;
    console.log(
      `  heights      ${drawn.height} px at ${WIDTH} wide, ${narrow.height} px at ${NARROW} wide (settled in ${ms(narrow.ms)}), ${back.height} px back at ${WIDTH} (settled in ${ms(back.ms)})`,
    );
  }
} finally {
  await browser.close();
  await app.stop();
  if (!options.keep) fs.rmSync(home.root, { recursive: true, force: true });
}
