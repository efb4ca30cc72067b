// The update card against a local update service: a copy of the updater's
// test build (version 0.8.0) in a scratch folder checks, finds 0.9.0 with its
// release notes, downloads it in throttled chunks while the card shows the
// progress, refuses to install while a scan runs, and after the scan installs
// and comes back on the same port as the new version, where the page follows.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { ACTIVE, eventually, expectText, expectVisible, startEnvironment, withPage } from './support/app.mjs';
import { addBulkSessions } from './support/home.mjs';
import { navItem } from './support/ui.mjs';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const TEST_APP = path.resolve(
  frontend,
  process.env.QUENDREL_UPDATER_TEST_APP || '../build/default/tests/lib/quendrel_updater_test_app',
);
const UPDATE_SERVICE = path.resolve(
  frontend,
  process.env.QUENDREL_TEST_UPDATE_SERVICE || '../build/default/tests/frontend/quendrel_test_update_service',
);
const missing = [TEST_APP, UPDATE_SERVICE].filter((file) => !fs.existsSync(file));

// What the service's manifest says (tests/frontend/update_service.cpp).
const NOTES = 'Faster search.\nExports keep <b>bold</b> text.\n\nFixes & more';
// Enough transcripts that a scan of them is still running when the page asks
// to install, a moment after the scan was started.
const BULK_SESSIONS = 6000;

/** Starts the update service for `executable`; answers its settings and a stop. */
async function startUpdateService(executable, folder) {
  const child = spawn(UPDATE_SERVICE, [executable, folder], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const line = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the update service ended (${code}): ${stderr}`)));
  });
  const settings = Object.fromEntries(line.split(' ').map((pair) => pair.split(/=(.*)/s).slice(0, 2)));
  return {
    ...settings,
    size: Number(settings.size),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.stdin.end();
        return undefined;
      }),
  };
}

const card = (page) => page.locator('.update-card');

describe('the update card against a local update service', { skip: missing.length ? `not built: ${missing}` : false }, () => {
  let scratch;
  let service;
  let env;
  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quendrel-e2e-update-'));
    // A built-in installation: the executable's folder is the user's to write.
    const executable = path.join(scratch, 'app/quendrel');
    fs.mkdirSync(path.dirname(executable));
    fs.copyFileSync(TEST_APP, executable);
    fs.chmodSync(executable, 0o755);
    service = await startUpdateService(executable, scratch);
    env = await startEnvironment({
      app: {
        bin: executable,
        env: {
          QUENDREL_TEST_UPDATE_HOST: service.host,
          QUENDREL_TEST_UPDATE_KEY: service.key,
          QUENDREL_TEST_UPDATE_CA: service.ca,
          // No start-up check: the card's button is the only one.
          QUENDREL_TEST_STARTUP_DELAY_MS: '600000',
        },
      },
    });
  });
  after(async () => {
    await env?.stop();
    await service?.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  test('a check finds the newer version, shows its notes as written and downloads it with progress', async (t) => {
    await withPage(env, t, async ({ page, watch }) => {
      await navItem(page, 'Settings').click();
      await expectText(card(page).locator('.update-version'), 'Current version 0.8.0');
      await expectVisible(card(page).getByRole('button', { name: 'Check for updates', exact: true }));

      // Everything the card shows on the way, however briefly.
      await page.evaluate(() => {
        const seen = { texts: new Set(), values: new Set(), buttons: new Set() };
        window.__updateSeen = seen;
        const look = () => {
          const box = document.querySelector('.update-card');
          if (!box) return;
          for (const p of box.querySelectorAll('p, .update-progress span')) seen.texts.add(p.textContent);
          // A button resting while its work runs keeps the focus: it is
          // disabled for assistive technology only.
          for (const b of box.querySelectorAll('button')) {
            const resting = b.disabled || b.getAttribute('aria-disabled') === 'true';
            seen.buttons.add(`${b.textContent}${resting ? ' (disabled)' : ''}`);
          }
          for (const bar of box.querySelectorAll('[role="progressbar"]')) seen.values.add(bar.getAttribute('aria-valuenow'));
        };
        new MutationObserver(look).observe(document.body, {
          subtree: true,
          childList: true,
          attributes: true,
          characterData: true,
        });
      });
      await card(page).getByRole('button', { name: 'Check for updates', exact: true }).click();

      // A built-in installation downloads what its check finds.
      await expectVisible(card(page).getByText('The update is downloaded. Restart to install it.', { exact: true }), 30_000);
      const seen = await page.evaluate(() => {
        const s = window.__updateSeen;
        return { texts: [...s.texts], values: [...s.values], buttons: [...s.buttons] };
      });
      const size = `${(service.size / 1024 / 1024).toFixed(1)} MB`;
      assert.ok(
        seen.texts.some((text) => text.startsWith('Version 0.9.0 is available · ')),
        `no "available" line in ${JSON.stringify(seen.texts)}`,
      );
      // The check itself may pass quicker than a frame (its events can come
      // in one read); the download takes seconds.
      assert.ok(seen.buttons.includes('Downloading… (disabled)'), JSON.stringify(seen.buttons));
      assert.ok(seen.buttons.includes('Check for updates (disabled)'), JSON.stringify(seen.buttons));
      // The bar grew through values between its ends, with the sizes beside it.
      const partial = seen.values.filter((v) => v !== null && Number(v) > 0 && Number(v) < 100);
      assert.ok(partial.length >= 2, `progress values ${JSON.stringify(seen.values)}`);
      assert.ok(
        seen.texts.some((text) => / \/ /.test(text) && text.endsWith(size)),
        `no "downloaded / ${size}" in ${JSON.stringify(seen.texts)}`,
      );

      // The notes as plain text: the markup is text, the line breaks stay.
      const notes = card(page).getByRole('region', { name: 'Release notes', exact: true });
      assert.equal(await notes.innerText(), NOTES);
      assert.equal(await notes.locator('b').count(), 0);
      await expectVisible(card(page).getByRole('button', { name: 'Restart and install', exact: true }));
      await expectVisible(card(page).getByRole('button', { name: 'Later', exact: true }));
      // The top bar offers it too.
      await expectVisible(page.getByText('Version 0.9.0 is ready', { exact: true }));

      const status = await env.app.invoke('get_updater_status');
      assert.equal(status.phase, 'downloaded');
      assert.equal(watch.invoked('check_for_updates').length, 1);
    });
  });

  test('the install waits while a scan runs, then the new version takes over the page', async (t) => {
    addBulkSessions(env.home.root, BULK_SESSIONS);
    await withPage(env, t, async ({ page, watch }) => {
      await navItem(page, 'Settings').click();
      const install = card(page).getByRole('button', { name: 'Restart and install', exact: true });
      await expectVisible(install);

      watch.allowRejections('install_update');
      const started = await env.app.invoke('scan_all_sources');
      await install.click();
      await expectText(
        card(page).getByRole('alert'),
        'A scan or export is still running. Wait for it to finish before installing the update.',
      );
      await eventually(() => assert.equal(watch.rejected('install_update').length, 1));
      // The refusal was the scan's doing: it was still running then.
      const run = await env.app.invoke('get_core_task', { processingRunId: started.processing_run_id });
      assert.ok(ACTIVE.has(run.status) || run.finished_at > watch.invoked('install_update')[0].at, run.status);
      assert.equal((await env.app.invoke('get_updater_status')).phase, 'downloaded');
      await expectVisible(install);

      assert.equal((await env.app.waitForRun(started.processing_run_id, 120_000)).status, 'succeeded');
      // The restart ends the event stream and the install's own call; the
      // page asks again until the application answers, and the new version
      // reloads it.
      watch.expectRestart = true;
      const reloaded = page.waitForEvent('load', { timeout: 60_000 });
      await install.click();
      await reloaded;
      watch.expectRestart = false;
      assert.ok(watch.restartFailures.some((f) => f.startsWith('install_update ')), JSON.stringify(watch.restartFailures));
      await navItem(page, 'Settings').click();
      await expectText(card(page).locator('.update-version'), 'Current version 0.9.0');
      // The newer build's own check finds nothing newer.
      await card(page).getByRole('button', { name: 'Check for updates', exact: true }).click();
      // The check is seen to run, however quickly it answers, and then when it ran.
      const checking = card(page).getByRole('button', { name: 'Checking…', exact: true });
      await expectVisible(checking);
      assert.equal(await checking.isDisabled(), true);
      await expectVisible(card(page).getByText('You are on the latest version.', { exact: true }));
      await expectText(card(page).locator('.update-checked'), /^Last checked Today \d{1,2}:\d{2}( [AP]M)?$/);
      const status = await env.app.invoke('get_updater_status');
      assert.equal(status.current_version, '0.9.0');
      assert.equal(status.phase, 'idle');
      // The new image was handed the port and token without the token
      // staying where the kernel shows the process's environment.
      const environ = fs.readFileSync(`/proc/${env.app.pid}/environ`, 'latin1');
      assert.ok(environ.includes('QUENDREL_TEST_UPDATE_HOST='), 'not the environment of the application');
      assert.ok(!environ.includes(env.app.token), 'the session token is in the environment of the new process');
    });
  });
});
