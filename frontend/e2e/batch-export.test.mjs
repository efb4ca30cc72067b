// The batch export page: the preview of a range, an export into a typed
// folder under each conflict policy, the receipt with its errors, the folder
// chooser of the window, and a long export found again on return and
// cancelled half-way.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';

import { eventually, expectCount, expectText, expectVisible, startEnvironment, withPage } from './support/app.mjs';
import { listFolder, readFolder, wordDocumentXml } from './support/files.mjs';
import { resetPreferences, sessionTitled } from './support/library.mjs';
import { navItem, setDisplayField } from './support/ui.mjs';

// Enough sessions that a Word export with tool calls, read from the
// transcripts, is still running when the page cancels it.
const BULK = 3000;
// The folder chooser's answers, in the order the tests below open it.
const CHOSEN = ['chosen', '', 'cancelled-half-way'];

let env; // a plain browser tab: the folder is typed
let windowEnv; // dialogs answered as in the window
before(async () => {
  [env, windowEnv] = await Promise.all([
    startEnvironment(),
    startEnvironment({
      home: { bulk: BULK },
      dialogAnswers: (home) =>
        CHOSEN.map((name) => {
          if (name === '') return '';
          fs.mkdirSync(path.join(home.root, name));
          return path.join(home.root, name);
        }),
    }),
  ]);
});
after(async () => {
  await Promise.all([env?.stop(), windowEnv?.stop()]);
});
beforeEach(async () => {
  await Promise.all([resetPreferences(env.app), resetPreferences(windowEnv.app)]);
});

const exportSection = (page) => page.getByRole('region', { name: 'Export', exact: true });
const choice = (scope, name) => scope.getByRole('combobox', { name, exact: true });
const folderBox = (scope) => scope.getByRole('textbox', { name: 'Export folder (full path)', exact: true });
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const receipt = (page) => page.locator('.export-receipt');

async function exportPage(page) {
  await navItem(page, 'Export').click();
  const section = exportSection(page);
  await expectVisible(section.getByRole('heading', { name: 'Export', exact: true }));
  return section;
}

// The start button: in the window it opens the folder chooser; in a tab the
// folder is typed and it starts the export.
const startButton = (section) => button(section, 'Choose folder and start').or(button(section, 'Start export'));

async function preview(section) {
  await button(section, 'Preview export').click();
  await expectVisible(section.getByRole('heading', { name: 'Export preview', exact: true }));
  await expectVisible(startButton(section));
}

/**
 * Clicks `start` and follows the task it starts in the back end until it
 * ends; then the receipt must show that task's status and figures. Answers
 * the ended task and the receipt's text.
 */
async function startAndFollow(page, app, start, status) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/invoke/start_batch_export')),
    start.click(),
  ]);
  const task = await app.waitForBatchExport((await response.json()).task_id, 60_000);
  const text = await receiptShows(page, task, status);
  return { task, text };
}

/** Ticks the tool calls among the display fields (the shell's, saved). */
async function addToolCalls(page, section) {
  await setDisplayField(page, section, 'Work process (tool calls)', true);
}

/** The preview's file count. */
const previewedFiles = async (section) =>
  Number((await section.locator('.preview-figures > div').nth(1).innerText()).match(/\d+/)[0]);

/** The receipt shows the task's status chip and its figures. */
async function receiptShows(page, task, status) {
  const r = receipt(page);
  await expectText(r.locator('.status-chip'), status);
  const counts = `${task.completed_files} / ${task.total_files} files ${task.succeeded} succeeded ${task.skipped} skipped ${task.failed} failed`;
  await expectText(r.locator('.export-receipt-figures'), new RegExp(`^${counts} \\S+ \\S+$`));
  const size = (await r.locator('.export-receipt-figures > span').last().innerText()).trim();
  assert.ok(Math.abs(bytesOf(size) - task.written_bytes) <= Math.max(0.5, task.written_bytes * 0.05), size);
  await expectCount(button(r, 'Cancel export'), 0);
  // The bar is drawn, at the share of files done.
  const bar = r.getByRole('progressbar', { name: 'Export receipt', exact: true });
  const percent = task.total_files > 0 ? Math.round((task.completed_files / task.total_files) * 100) : 0;
  assert.equal(Number(await bar.getAttribute('aria-valuenow')), percent);
  const box = await bar.boundingBox();
  assert.ok(box && box.height >= 2 && box.width > 100, `the progress bar is ${JSON.stringify(box)}`);
  return (await r.innerText()).replace(/\s+/g, ' ');
}

// A size as the page writes it, read back in bytes.
function bytesOf(text) {
  const match = /^([\d.]+) (B|KB|MB)$/.exec(text.trim());
  assert.ok(match, `not a size: ${text}`);
  return Number(match[1]) * { B: 1, KB: 1024, MB: 1024 ** 2 }[match[2]];
}

test('the preview counts the range, its size and where each conversation is read from', async (t) => {
  await withPage(env, t, async ({ page, watch }) => {
    const section = await exportPage(page);
    await expectVisible(section.getByText('Choose a range and preview it first. No files are written yet.'));
    const cases = [
      { source: 'all', period: 'all', format: 'markdown', fields: false },
      { source: 'codex', period: '30_days', format: 'word', fields: false },
      { source: 'claude_code', period: 'year', format: 'markdown', fields: true },
    ];
    for (const c of cases) {
      await choice(section, 'Source').selectOption(c.source);
      await choice(section, 'Modified').selectOption(c.period);
      await choice(section, 'File format').selectOption(c.format);
      if (c.fields) await addToolCalls(page, section);
      await preview(section);
      // The page's filter, asked again, gives the figures it shows.
      const filter = watch.invoked('preview_batch_export').at(-1).args.filter;
      assert.equal(filter.source_product_id, c.source === 'all' ? null : c.source);
      assert.equal(filter.format, c.format);
      assert.equal(filter.display_fields.includes('tool_call'), c.fields);
      const expected = await env.app.invoke('preview_batch_export', { filter });
      const figures = await section.locator('.preview-figures > div').allInnerTexts();
      const [sessions, files, size] = figures.map((f) => f.replace(/\s+/g, ' ').trim());
      assert.equal(sessions, `${expected.session_count} conversations`);
      assert.equal(files, `${expected.file_count} files`);
      assert.ok(expected.file_count > 0, JSON.stringify(expected));
      const shown = bytesOf(size.replace(/ indexed size estimate$/, ''));
      assert.ok(Math.abs(shown - expected.estimated_bytes) <= Math.max(1, expected.estimated_bytes * 0.05), size);
      await expectText(
        section.locator('.preview-note'),
        `${expected.indexed_sessions} read from the local index; ${expected.on_demand_sessions} will read source files during export (not included in the size estimate).`,
      );
      // Tool calls are not in the index: every conversation is read from its transcript.
      if (c.fields) assert.equal(expected.indexed_sessions, 0);
      else assert.equal(expected.on_demand_sessions, 0);
    }
    // A change of the range drops the preview; a change of the policy keeps it.
    await choice(section, 'When a file already exists').selectOption('skip');
    await expectVisible(button(section, 'Start export'));
    await choice(section, 'File format').selectOption('word');
    await expectVisible(section.getByText('Choose a range and preview it first. No files are written yet.'));
  });
});

test('each conflict policy decides what becomes of the files already in the folder', async (t) => {
  const folder = path.join(env.home.root, 'typed');
  fs.mkdirSync(folder);
  await withPage(env, t, async ({ page, watch }) => {
    const section = await exportPage(page);
    await choice(section, 'Source').selectOption('codex');
    await preview(section);
    const files = await previewedFiles(section);
    // In a plain browser tab there is no chooser: the folder is typed and
    // the button starts the export.
    const start = button(section, 'Start export');
    assert.equal(await button(section, 'Choose folder and start').count(), 0);
    // No folder, no start.
    assert.equal(await start.isDisabled(), true);
    // A folder that breaks a rule is refused beside the field, naming the rule.
    fs.writeFileSync(path.join(env.home.root, 'a-file.txt'), 'x');
    const refusals = [
      ['typed', 'Enter a full path that starts with "/" ("~" and relative paths are not accepted).'],
      ['~/exports', 'Enter a full path that starts with "/" ("~" and relative paths are not accepted).'],
      [path.join(folder, 'missing'), 'This folder does not exist.'],
      [path.join(env.home.root, 'a-file.txt'), 'This path is a file, not a folder.'],
    ];
    watch.allowRejections('start_batch_export');
    for (const [typed, refusal] of refusals) {
      await folderBox(section).fill(typed);
      await start.click();
      await expectText(section.locator('.field-error'), refusal);
      // Said as the field's own description, and not at the top of the page.
      assert.equal(await folderBox(section).getAttribute('aria-invalid'), 'true');
      assert.equal(
        await folderBox(section).evaluate((box) => document.getElementById(box.getAttribute('aria-describedby'))?.textContent),
        refusal,
      );
      await expectCount(section.locator('.inline-error:not(.field-error)'), 0);
    }
    assert.equal(watch.rejected('start_batch_export').length, refusals.length);
    assert.deepEqual(listFolder(folder), []);
    await folderBox(section).fill(folder);
    // Typing again clears the refusal.
    await expectCount(section.locator('.field-error'), 0);

    const run = async (policy) => {
      await choice(section, 'When a file already exists').selectOption(policy);
      const ended = await startAndFollow(page, env.app, start, 'Export complete');
      const request = watch.invoked('start_batch_export').at(-1).args.request;
      assert.deepEqual([request.output_directory, request.conflict_policy], [folder, policy]);
      return ended;
    };

    // Into the empty folder: one file per conversation.
    const first = await run('keep_both');
    await expectCount(section.locator('.inline-error'), 0);
    assert.match(first.text, new RegExp(`${files} / ${files} files ${files} succeeded 0 skipped 0 failed`));
    assert.ok(first.text.includes(folder));
    const original = readFolder(folder);
    const names = Object.keys(original);
    assert.equal(names.length, files);
    for (const name of names) assert.match(name, /\.md$/);

    // One file edited by the user and one removed.
    const [edited, removed] = names;
    fs.writeFileSync(path.join(folder, edited), 'kept by the user\n');
    fs.rmSync(path.join(folder, removed));

    const skip = await run('skip');
    assert.match(skip.text, new RegExp(`1 succeeded ${files - 1} skipped 0 failed`));
    assert.equal(fs.readFileSync(path.join(folder, edited), 'utf8'), 'kept by the user\n');
    assert.deepEqual(readFolder(folder)[removed], original[removed]);

    const overwrite = await run('overwrite');
    assert.match(overwrite.text, new RegExp(`${files} succeeded 0 skipped 0 failed`));
    assert.deepEqual(readFolder(folder), original);

    fs.writeFileSync(path.join(folder, edited), 'kept by the user\n');
    const keepBoth = await run('keep_both');
    assert.match(keepBoth.text, new RegExp(`${files} succeeded 0 skipped 0 failed`));
    const now = readFolder(folder);
    assert.equal(Object.keys(now).length, 2 * files);
    assert.equal(now[edited].toString('utf8'), 'kept by the user\n');
    for (const name of names) {
      const twin = name.replace(/\.md$/, ' (2).md');
      assert.deepEqual(now[twin], original[name], `${twin} is not the new copy of ${name}`);
    }
    // No temporary file is left behind.
    for (const name of Object.keys(now)) assert.doesNotMatch(name, /\.part-/);
  });
});

test('a transcript removed after the scan fails its file; the receipt lists it and comes back', async (t) => {
  const folder = path.join(env.home.root, 'with-errors');
  fs.mkdirSync(folder);
  const gone = [env.home.byKey['claude-tools'], env.home.byKey.markdown];
  const goneIds = await Promise.all(gone.map(async (s) => (await sessionTitled(env.app, s.title)).session_id));
  await withPage(env, t, async ({ page }) => {
    let section = await exportPage(page);
    await choice(section, 'Source').selectOption('claude_code');
    // With tool calls every file is read from its transcript.
    await addToolCalls(page, section);
    await preview(section);
    const files = await previewedFiles(section);
    for (const s of gone) fs.rmSync(s.file);
    await folderBox(section).fill(folder);
    const { text } = await startAndFollow(page, env.app, button(section, 'Start export'), 'Partially complete');
    assert.match(text, new RegExp(`${files} / ${files} files ${files - 2} succeeded 0 skipped 2 failed`));
    assert.equal(listFolder(folder).length, files - 2);

    const showErrors = async () => {
      const errors = receipt(page).locator('details');
      await expectText(errors.locator('summary'), '2 items need attention');
      await errors.locator('summary').click();
      // Each failed conversation by its id, with the back end's English message.
      const items = await errors.locator('li').evaluateAll((lis) =>
        lis.map((li) => [li.querySelector('code')?.textContent, li.querySelector('span')?.textContent]),
      );
      const task = (await env.app.invoke('list_batch_exports')).at(-1);
      const sent = task.errors.map((e) => [e.details.session_id, e.message]);
      assert.deepEqual(items.sort(), sent.sort());
      assert.deepEqual(sent.map(([id]) => id).sort(), [...goneIds].sort());
    };
    await showErrors();

    // Away and back: the newest task is shown again, with its errors.
    await navItem(page, 'Sources').click();
    await expectCount(receipt(page), 0);
    section = await exportPage(page);
    await expectText(receipt(page).locator('.status-chip'), 'Partially complete');
    assert.ok((await receipt(page).innerText()).includes(folder));
    await showErrors();
    await expectVisible(section.getByText('Choose a range and preview it first. No files are written yet.'));
  });
});

// ---------------------------------------------------------- in the window

test('in the window the folder is chosen in a dialog; a cancelled chooser starts nothing', async (t) => {
  const chosen = path.join(windowEnv.home.root, CHOSEN[0]);
  await withPage(windowEnv, t, async ({ page, watch }) => {
    const section = await exportPage(page);
    await choice(section, 'Source').selectOption('codex');
    await preview(section);
    // No typed folder in the window.
    assert.equal(await folderBox(section).count(), 0);
    const { text, task } = await startAndFollow(
      page,
      windowEnv.app,
      button(section, 'Choose folder and start'),
      'Export complete',
    );
    assert.ok(text.includes(chosen));
    assert.equal(listFolder(chosen).length, task.succeeded);
    assert.ok(task.succeeded > 0);

    await button(section, 'Choose folder and start').click();
    // The chooser's cancel answered: from here the page would go on to start.
    await eventually(() => assert.equal(watch.answered('plugin:dialog|open').length, 2));
    await page.waitForTimeout(300);
    assert.equal(watch.invoked('start_batch_export').length, 1);
    await expectCount(page.getByRole('alert'), 0);
  });
});

test('a running export is found again on return; cancelling it half-way leaves only whole files', async (t) => {
  const folder = path.join(windowEnv.home.root, CHOSEN[2]);
  await withPage(windowEnv, t, async ({ page, watch }) => {
    const section = await exportPage(page);
    await choice(section, 'File format').selectOption('word');
    await addToolCalls(page, section);
    await preview(section);
    await button(section, 'Choose folder and start').click();
    const r = receipt(page);
    await expectVisible(button(r, 'Cancel export'));
    // Away and back while it runs: the page finds the running task again and follows it.
    const listed = watch.invoked('list_batch_exports').length;
    await navItem(page, 'Sources').click();
    await exportPage(page);
    await eventually(() => assert.equal(watch.invoked('list_batch_exports').length, listed + 1));
    await button(r, 'Cancel export').click();
    // The page says so at once, and the button rests until the task ends;
    // the back end's answer follows.
    await expectText(r.locator('.status-chip'), /^(Cancelling|Cancelled)$/, 2_000);
    await eventually(async () => {
      assert.equal(await button(r, 'Cancel export').count(), 0);
      const resting = button(r, 'Cancelling…');
      if ((await resting.count()) > 0) assert.equal(await resting.isDisabled(), true);
    });
    assert.equal(watch.invoked('cancel_batch_export').length, 1);
    const { task_id: taskId } = (await windowEnv.app.invoke('list_batch_exports')).at(-1);
    const task = await windowEnv.app.waitForBatchExport(taskId, 30_000);
    assert.equal(task.status, 'cancelled');
    const text = await receiptShows(page, task, 'Cancelled');
    t.diagnostic(`cancelled after ${task.completed_files} of ${task.total_files} files`);
    assert.ok(task.completed_files < task.total_files, `${task.completed_files} of ${task.total_files} done`);
    assert.match(text, new RegExp(`${task.completed_files} / ${task.total_files} files`));
    // Every file there is a whole Word document; none is half-written.
    const written = listFolder(folder);
    assert.equal(written.length, task.succeeded);
    for (const name of written) assert.doesNotMatch(name, /\.part-/);
    if (written.length > 0) wordDocumentXml(fs.readFileSync(path.join(folder, written.at(-1))));
    // Nothing more is written once cancelled.
    await page.waitForTimeout(800);
    assert.equal(listFolder(folder).length, written.length);
  });
});
