// The real executable in its loopback mode and Debian's Chromium driving the
// page, with a watch on everything the page must never do: log an error,
// throw, fail a request, or reach any host but the application's own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { createHome } from './home.mjs';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const QUENDREL_BIN = path.resolve(frontend, process.env.QUENDREL_BIN || '../build/default/quendrel');
export const SCREENSHOTS = path.resolve(frontend, process.env.QUENDREL_SCREENSHOTS || '../build/default/screenshots');

// How long a step may take before the test fails: generous for two busy
// cores, short enough that a page without the element fails quickly.
export const STEP_TIMEOUT = 8_000;
const START_TIMEOUT = 20_000;
// The statuses of a run or a batch export that has not ended yet.
export const ACTIVE = new Set(['queued', 'running', 'cancelling']);

// ------------------------------------------------------------- the server

/**
 * Starts `quendrel --serve` on a free port over the home folder.
 * `dialogAnswers`: a list answering the dialogs in the order they are shown
 * (a path chooses it, anything else cancels); the page then takes the
 * window's roads (save dialog, folder chooser) instead of the browser's.
 * `bin`: another executable (a test build); `env`: more variables;
 * `port`: a fixed port (another start on the address of an earlier one).
 */
export async function startApp(home, { dialogAnswers, bin = QUENDREL_BIN, env: moreEnv = {}, port = 0 } = {}) {
  const env = { ...process.env, HOME: home.root, XDG_DATA_HOME: home.dataHome, ...moreEnv };
  // The Claude Code root of whoever runs the tests must not be read.
  delete env.CLAUDE_CONFIG_DIR;
  const args = ['--serve', '--port', String(port)];
  if (dialogAnswers) {
    const file = path.join(home.root, 'dialog-answers.json');
    fs.writeFileSync(file, JSON.stringify(dialogAnswers));
    args.push('--dialog-answers', file);
  }
  const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const serving = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`quendrel did not start serving: ${stderr}`)), START_TIMEOUT);
    lines.on('line', (line) => {
      const match = /^Serving Quendrel at (http:\/\/127\.0\.0\.1:(\d+)\/)#token=([0-9A-Za-z_-]+)\s*$/.exec(line);
      if (!match) return;
      clearTimeout(timer);
      resolve({ origin: match[1].replace(/\/$/, ''), port: Number(match[2]), token: match[3] });
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`quendrel ended before serving (${code ?? signal}): ${stderr}`));
    });
  });

  const app = {
    ...serving,
    // The process keeps its id through a restart (the new image replaces it).
    pid: child.pid,
    home,
    url: `${serving.origin}/#token=${serving.token}`,
    stderr: () => stderr,

    /** Calls a command the way the page's bridge does; rejects with its rejection value. */
    async invoke(command, args = {}) {
      const response = await fetch(`${serving.origin}/invoke/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'X-Quendrel-Token': serving.token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      const text = await response.text();
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        value = text;
      }
      if (response.status !== 200) throw Object.assign(new Error(`${command}: ${text}`), { value });
      return value;
    },

    /** Waits until the run is no longer active and answers it as last seen. */
    async waitForRun(runId, timeout = 60_000) {
      const end = Date.now() + timeout;
      for (;;) {
        const run = await app.invoke('get_core_task', { processingRunId: runId });
        if (run && !ACTIVE.has(run.status)) return run;
        if (Date.now() > end) throw new Error(`run ${runId} still ${run?.status} after ${timeout} ms`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },

    /** Waits until the batch export is no longer active and answers it as last seen. */
    async waitForBatchExport(taskId, timeout = 60_000) {
      const end = Date.now() + timeout;
      for (;;) {
        const task = await app.invoke('get_batch_export', { taskId });
        if (task && !ACTIVE.has(task.status)) return task;
        if (Date.now() > end) throw new Error(`batch export ${taskId} still ${task?.status} after ${timeout} ms`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },

    /**
     * Scans every source through the bridge before any page opens and waits
     * for the run. The scan leaves the marker that makes every later start
     * scan again; the marker goes, so pages open over a settled library
     * instead of a re-scan that reloads the list under the test's feet (the
     * start-up scan has its own tests).
     */
    async scanAll() {
      const started = await app.invoke('scan_all_sources');
      const run = await app.waitForRun(started.processing_run_id);
      fs.rmSync(path.join(home.dataDir, 'scan-authorized'), { force: true });
      return run;
    },

    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      let timer;
      const result = await Promise.race([exited, new Promise((r) => (timer = setTimeout(() => r(null), 5_000)))]);
      clearTimeout(timer);
      if (result === null) {
        child.kill('SIGKILL');
        await exited;
      }
      return result;
    },
  };
  return app;
}

// ------------------------------------------------------------ the browser

/**
 * Debian's Chromium, headless, in a fresh profile, in English.
 * `scrollBars`: draw scroll bars (headless hides them), for a test that drags one.
 */
export async function launchBrowser({ scrollBars = false } = {}) {
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--lang=en-US',
  ];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  // playwright-core gives every launch a new temporary profile folder.
  const ignoreDefaultArgs = scrollBars ? ['--hide-scrollbars'] : [];
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args, ignoreDefaultArgs });
}

// How a request fails while the application restarts.
const RESTART_FAILURE = /status of 503|net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE|ABORTED)/;

// What a page did that it must not do; each test ends by asserting it is empty.
class PageWatch {
  constructor(page, origin) {
    this.origin = origin;
    this.problems = [];
    this.commands = [];
    this.expectAborts = false;
    // Commands a test makes fail on purpose, and the rejections they got.
    this.rejectable = new Set();
    this.rejections = [];
    // While the application restarts (an installed update), the bridge
    // answers 503 as it stops and refuses connections until it is back; what
    // the page met meanwhile is listed in `restartFailures`.
    this.expectRestart = false;
    this.restartFailures = [];
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      // The browser logs every answer of an error status; a rejection the
      // test asked for is no fault of the page.
      const from = this.rejectedCommand(message.location()?.url);
      if (from && /status of 4\d\d/.test(message.text())) return;
      if (this.expectRestart && RESTART_FAILURE.test(message.text())) return;
      this.problems.push(`console error: ${message.text()}`);
    });
    page.on('pageerror', (error) => this.problems.push(`page error: ${error.message}`));
    page.on('request', (request) => {
      const url = request.url();
      if (url.startsWith('data:') || url.startsWith('blob:')) return;
      if (!url.startsWith(`${origin}/`)) {
        this.problems.push(`request to a foreign host: ${request.method()} ${url}`);
        return;
      }
      const command = this.commandOf(url);
      if (command) {
        let args = null;
        try {
          args = JSON.parse(request.postData() || 'null');
        } catch {
          args = request.postData();
        }
        this.commands.push({ command, args, at: Date.now(), request, answered: false, failed: false });
      }
    });
    // A call is answered once the page has had its whole answer: what the
    // command changed is stored by then.
    page.on('requestfinished', (request) => {
      const call = this.callOf(request);
      if (call) call.answered = true;
    });
    page.on('requestfailed', (request) => {
      const call = this.callOf(request);
      if (call) call.failed = true;
      const failure = request.failure()?.errorText ?? 'failed';
      // The event stream is open for the page's whole life; leaving or
      // reloading the page ends it, and a reload ends requests in flight.
      if (this.expectRestart && RESTART_FAILURE.test(failure)) {
        this.restartFailures.push(`${this.commandOf(request.url()) ?? new URL(request.url()).pathname} ${failure}`);
        return;
      }
      const aborted = failure === 'net::ERR_ABORTED';
      if (aborted && (this.expectAborts || new URL(request.url()).pathname === '/events')) return;
      this.problems.push(`failed request: ${request.method()} ${request.url()} (${failure})`);
    });
    page.on('response', (response) => {
      const rejected = this.rejectedCommand(response.url());
      if (rejected && response.status() >= 400 && response.status() < 500) {
        this.rejections.push({ command: rejected, status: response.status() });
        return;
      }
      if (this.expectRestart && response.status() === 503) {
        this.restartFailures.push(`${this.commandOf(response.url())} 503`);
        return;
      }
      if (response.status() >= 400) {
        this.problems.push(`failed request: ${response.request().method()} ${response.url()} (${response.status()})`);
      }
    });
  }

  /**
   * Lets `command` be rejected without counting as a failed request (the
   * test makes it fail); `rejected(command)` answers what it got.
   */
  allowRejections(command) {
    this.rejectable.add(command);
  }

  rejected(command) {
    return this.rejections.filter((r) => r.command === command);
  }

  /** The command an address invokes, or null. */
  commandOf(url) {
    if (!url || !url.startsWith(`${this.origin}/`)) return null;
    const invoked = /\/invoke\/([^/?#]+)$/.exec(new URL(url).pathname);
    return invoked ? decodeURIComponent(invoked[1]) : null;
  }

  rejectedCommand(url) {
    const command = this.commandOf(url);
    return command && this.rejectable.has(command) ? command : null;
  }

  /**
   * The commands the page invoked, in order, optionally only those named:
   * requests sent, whose effect may not be stored yet.
   */
  invoked(name) {
    return name ? this.commands.filter((c) => c.command === name) : this.commands;
  }

  /**
   * The calls the page has had the answer of, in the order they were sent:
   * a test that reloads, reads back or goes on from what a command changed
   * waits for its call here, not in `invoked`.
   */
  answered(name) {
    return this.invoked(name).filter((c) => c.answered);
  }

  /** The calls sent and neither answered nor failed yet. */
  onTheirWay(name) {
    return this.invoked(name).filter((c) => !c.answered && !c.failed);
  }

  callOf(request) {
    return this.commands.findLast((c) => c.request === request);
  }
}

// A slow back end on demand: QUENDREL_E2E_SLOW_COMMANDS="update_ui_preferences,
// set_session_favorite" (or "*") sends each call of those commands to the
// application QUENDREL_E2E_SLOW_MS (1000) late, as a loaded machine may; a
// test that acts on a call seen rather than answered then fails every time.
const SLOW_COMMANDS = new Set((process.env.QUENDREL_E2E_SLOW_COMMANDS ?? '').split(',').filter(Boolean));
const SLOW_MS = Number(process.env.QUENDREL_E2E_SLOW_MS || 1000);

async function slowDown(page, watch) {
  if (SLOW_COMMANDS.size === 0) return;
  const slowed = (url) => {
    const command = watch.commandOf(url.href);
    return command !== null && (SLOW_COMMANDS.has('*') || SLOW_COMMANDS.has(command));
  };
  await page.route(slowed, async (route) => {
    await new Promise((resolve) => setTimeout(resolve, SLOW_MS));
    // The page may have gone meanwhile (a reload, a closed context).
    await route.fallback().catch(() => {});
  });
}

/**
 * One page of the application in its own browser context.
 * Options: locale, colorScheme, viewport, clipboard (grant read and write),
 * prepare (runs with the page before it loads, e.g. to hold a request).
 */
export async function openPage(
  browser,
  app,
  { locale = 'en-US', colorScheme = 'light', viewport, clipboard = false, prepare } = {},
) {
  const context = await browser.newContext({
    locale,
    colorScheme,
    viewport: viewport ?? { width: 1280, height: 800 },
    reducedMotion: 'reduce',
  });
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  const watch = new PageWatch(page, app.origin);
  // Content the security policy refused counts as something the page tried.
  await page.addInitScript(() => {
    window.__quendrelRefused = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__quendrelRefused.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await slowDown(page, watch);
  if (prepare) await prepare(page);
  await page.goto(app.url);
  return {
    page,
    context,
    watch,
    /** Reloads the page; requests cut off by the reload are expected. */
    async reload() {
      watch.expectAborts = true;
      try {
        await page.reload();
      } finally {
        watch.expectAborts = false;
      }
    },
    /** No console error, page error, failed or foreign request, refused content. */
    async assertClean() {
      const refused = await page.evaluate(() => window.__quendrelRefused ?? []).catch(() => []);
      assert.deepEqual([...watch.problems, ...refused.map((r) => `refused by the security policy: ${r}`)], []);
    },
    async close() {
      await context.close();
    },
  };
}

// -------------------------------------------------------- the environment

/**
 * One server and one browser for a test file, over a generated home.
 * `home`: createHome options; `scan`: scan before the first page opens;
 * `dialogAnswers`: see startApp; or a function of the home answering the list;
 * `app`: more startApp options (another executable, more variables).
 */
export async function startEnvironment({ home: homeOptions = {}, scan = true, dialogAnswers, app: appOptions = {} } = {}) {
  const home = createHome(homeOptions);
  let app;
  let browser;
  const teardown = async () => {
    await browser?.close().catch(() => {});
    await app?.stop();
    home.remove();
  };
  try {
    app = await startApp(home, {
      ...appOptions,
      dialogAnswers: typeof dialogAnswers === 'function' ? dialogAnswers(home) : dialogAnswers,
    });
    const run = scan ? await app.scanAll() : null;
    browser = await launchBrowser();
    return {
      home,
      app,
      browser,
      run,
      open: (options) => openPage(browser, app, options),
      stop: teardown,
    };
  } catch (error) {
    await teardown();
    throw error;
  }
}

/** Holds every call of `command` the page makes until the returned release is called. */
export async function holdCommand(page, command) {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(`**/invoke/${command}`, async (route) => {
    await held;
    await route.continue();
  });
  return release;
}

/**
 * The next call of each command the page makes is answered by the
 * application at once but handed to the page only when released: an answer
 * read before whatever the test does next, arriving after it. Answers
 * `{ read, release }`: `read` settles once every answer has been read,
 * `release()` hands them over and settles once the page has had them.
 * Later calls go as they are.
 */
export async function holdAnswers(page, commands) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const reads = [];
  const delivered = [];
  for (const command of commands) {
    let taken = false;
    let read;
    reads.push(new Promise((resolve) => (read = resolve)));
    await page.route(`**/invoke/${command}`, async (route) => {
      if (taken) {
        await route.fallback();
        return;
      }
      taken = true;
      const response = await route.fetch();
      read();
      await released;
      const handed = page.waitForEvent('requestfinished', (request) => request === route.request());
      await route.fulfill({ response });
      delivered.push(handed);
    });
  }
  return {
    read: Promise.all(reads),
    async release() {
      release();
      // Each handler pushes its delivery once it has fulfilled: wait for all.
      await eventually(async () => assert.equal(delivered.length, commands.length));
      await Promise.all(delivered);
      for (const command of commands) await page.unroute(`**/invoke/${command}`);
      // The answers read and drawn: a task and a frame later.
      await page.evaluate(() => new Promise((resolve) => setTimeout(() => requestAnimationFrame(() => resolve()), 0)));
    },
  };
}

/**
 * Runs `body` with a fresh page, then asserts the page stayed clean; on a
 * failure a screenshot named after the test is kept beside the others.
 */
export async function withPage(env, t, options, body) {
  if (typeof options === 'function') [options, body] = [{}, options];
  const session = await env.open(options);
  try {
    await body(session);
    // Nothing the page sent is still on its way into the next test, where a
    // save landing late would undo that test's reset.
    await eventually(() => assert.deepEqual(session.watch.onTheirWay().map((c) => c.command), []));
    await session.assertClean();
    fs.rmSync(screenshotFile(`failed-${t.name}`), { force: true });
  } catch (error) {
    await screenshot(session.page, `failed-${t.name}`).catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
}

/** Writes a PNG of the page under the screenshot folder. */
const screenshotFile = (name) => path.join(SCREENSHOTS, `${name.replace(/[^A-Za-z0-9._-]+/g, '-')}.png`);

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const file = screenshotFile(name);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// ------------------------------------------------------------- assertions

/** Retries `check` until it stops throwing or the time is up. */
export async function eventually(check, timeout = STEP_TIMEOUT) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

/** Waits until the locator's visible text matches (a string is matched whole, trimmed). */
export async function expectText(locator, expected, timeout = STEP_TIMEOUT) {
  await eventually(async () => {
    const text = ((await locator.innerText({ timeout: 500 })) ?? '').replace(/\s+/g, ' ').trim();
    if (expected instanceof RegExp) assert.match(text, expected);
    else assert.equal(text, expected);
  }, timeout);
}

/** Waits until the locator matches exactly `n` elements. */
export async function expectCount(locator, n, timeout = STEP_TIMEOUT) {
  await eventually(async () => assert.equal(await locator.count(), n), timeout);
}

export async function expectVisible(locator, timeout = STEP_TIMEOUT) {
  await locator.first().waitFor({ state: 'visible', timeout });
}

export async function expectHidden(locator, timeout = STEP_TIMEOUT) {
  await eventually(async () => {
    const n = await locator.count();
    for (let i = 0; i < n; i += 1) assert.equal(await locator.nth(i).isVisible(), false);
  }, timeout);
}
