// One conversation or message saved to a file, from the viewer and from the
// search page: through the save dialog where the shell answers dialogs, else
// as a browser download. Either way the bytes are the back end's export.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, expectCount, expectVisible, holdCommand, startEnvironment, withPage } from './support/app.mjs';
import { listFolder, makeImmutable, wordDocumentXml } from './support/files.mjs';
import { SINGLE_HIT_WORD } from './support/home.mjs';
import { sessionTitled } from './support/library.mjs';
import { navItem, openConversation, searchInput, searchList } from './support/ui.mjs';

const EXPORTS = 'exports';
// The save dialog's answers, one per dialog in the order the tests below
// open them; the empty path cancels.
const ANSWERS = ['viewer.md', 'viewer.docx', 'hit.md', 'pair.docx', '', 'locked/kept.md'];

let dialogEnv;
let downloadEnv;
let exportsFolder;
before(async () => {
  [dialogEnv, downloadEnv] = await Promise.all([
    startEnvironment({
      dialogAnswers: (home) => {
        exportsFolder = path.join(home.root, EXPORTS);
        fs.mkdirSync(exportsFolder);
        return ANSWERS.map((name) => (name === '' ? '' : path.join(exportsFolder, name)));
      },
    }),
    startEnvironment(),
  ]);
});
after(async () => {
  await Promise.all([dialogEnv?.stop(), downloadEnv?.stop()]);
});

const markdownSession = () => dialogEnv.home.byKey.markdown;

/** The back end's answer to the export call the page made, asked again. */
async function exportAgain(app, watch, command) {
  const calls = watch.invoked(command);
  assert.equal(calls.length, 1, `${command} was called ${calls.length} times`);
  return { args: calls[0].args, result: await app.invoke(command, calls[0].args) };
}

const saveDialogs = (watch) => watch.invoked('plugin:dialog|save').map((c) => c.args.options);

async function searchFor(page, word) {
  await navItem(page, 'Search').click();
  await expectVisible(searchInput(page));
  await searchInput(page).fill(word);
  await expectVisible(page.getByText('2 relevant results', { exact: true }));
  return searchList(page);
}

// ---------------------------------------------------------- the dialog road

test('the viewer saves a conversation as Markdown and as Word through the save dialog', async (t) => {
  const s = markdownSession();
  const session = await sessionTitled(dialogEnv.app, s.title);
  await withPage(dialogEnv, t, async ({ page, watch }) => {
    const viewer = await openConversation(page, s.title);

    // Markdown: the mark reads "Exporting…" while the back end works, then
    // "Exported" for a moment, then the label again.
    const release = await holdCommand(page, 'export_session');
    await viewer.getByRole('button', { name: 'Export conversation', exact: true }).click();
    await expectVisible(viewer.getByRole('button', { name: 'Exporting…', exact: true }));
    // One export at a time: the other buttons wait.
    assert.equal(await viewer.getByRole('button', { name: 'Conversation Word', exact: true }).isDisabled(), true);
    release();
    await expectVisible(viewer.getByRole('button', { name: 'Exported', exact: true }));
    await expectVisible(viewer.getByRole('button', { name: 'Export conversation', exact: true }), 4_000);

    const markdown = await exportAgain(dialogEnv.app, watch, 'export_session');
    assert.equal(markdown.args.query.session_id, session.session_id);
    assert.equal(fs.readFileSync(path.join(exportsFolder, 'viewer.md'), 'utf8'), markdown.result.markdown);
    assert.match(markdown.result.markdown, /Tag the build/);

    // Word: the same, with the document's bytes.
    await viewer.getByRole('button', { name: 'Conversation Word', exact: true }).click();
    await expectVisible(viewer.getByRole('button', { name: 'Exported', exact: true }));
    const word = await exportAgain(dialogEnv.app, watch, 'export_session_word');
    const written = fs.readFileSync(path.join(exportsFolder, 'viewer.docx'));
    assert.deepEqual([...written], word.result.bytes);
    assert.match(wordDocumentXml(written), /Tag the build/);

    // Each dialog was offered the default name and its one filter.
    assert.deepEqual(saveDialogs(watch), [
      { defaultPath: `${s.title}.md`, filters: [{ name: 'Markdown', extensions: ['md'] }] },
      { defaultPath: `${s.title}.docx`, filters: [{ name: 'Word', extensions: ['docx'] }] },
    ]);
  });
});

test('the search page saves a message as Markdown and a question with its answer as Word', async (t) => {
  const s = dialogEnv.home.byKey.quokka;
  await withPage(dialogEnv, t, async ({ page, watch }) => {
    const list = await searchFor(page, SINGLE_HIT_WORD);
    // The question's hit has no pair, so its first export button is its own.
    const hits = list.getByRole('button', { name: 'Export message', exact: true });
    await expectCount(hits, 2);
    await list.getByRole('button', { name: 'Q&A Word', exact: true }).waitFor();

    await hits.first().click();
    await expectVisible(list.getByRole('button', { name: 'Exported', exact: true }));
    const markdown = await exportAgain(dialogEnv.app, watch, 'export_session');
    assert.ok(markdown.args.query.message_id, 'a message export names its message');
    assert.equal(fs.readFileSync(path.join(exportsFolder, 'hit.md'), 'utf8'), markdown.result.markdown);

    // The mark goes after a moment; then the pair.
    await expectCount(list.getByRole('button', { name: 'Exported', exact: true }), 0, 4_000);
    await list.getByRole('button', { name: 'Q&A Word', exact: true }).click();
    await expectVisible(list.getByRole('button', { name: 'Exported', exact: true }));
    const word = await exportAgain(dialogEnv.app, watch, 'export_session_word');
    const written = fs.readFileSync(path.join(exportsFolder, 'pair.docx'));
    assert.deepEqual([...written], word.result.bytes);
    const xml = wordDocumentXml(written);
    // The pair holds the question and the answer.
    assert.match(xml, /Rottnest Island/);
    assert.match(xml, new RegExp(`Where do ${SINGLE_HIT_WORD}s live`));

    assert.deepEqual(
      saveDialogs(watch).map((o) => o.defaultPath),
      [`${s.title}.md`, `${s.title}-qa.docx`],
    );
  });
});

test('a cancelled save dialog exports nothing and writes nothing', async (t) => {
  const before = listFolder(exportsFolder);
  await withPage(dialogEnv, t, async ({ page, watch }) => {
    const viewer = await openConversation(page, markdownSession().title);
    await viewer.getByRole('button', { name: 'Export conversation', exact: true }).click();
    await eventually(() => assert.equal(watch.invoked('plugin:dialog|save').length, 1));
    // The dialog's answer is back once the buttons are enabled again.
    await eventually(async () =>
      assert.equal(await viewer.getByRole('button', { name: 'Conversation Word', exact: true }).isEnabled(), true),
    );
    assert.equal(watch.invoked('export_session').length, 0);
    assert.equal(watch.invoked('plugin:fs|write_text_file').length, 0);
    await expectCount(viewer.getByRole('button', { name: 'Exported', exact: true }), 0);
    await expectCount(page.getByRole('alert'), 0);
  });
  assert.deepEqual(listFolder(exportsFolder), before);
});

test('a write that fails after the dialog shows the error and leaves the old file as it was', async (t) => {
  // The folder takes no new file (not even for root); without the attribute,
  // the folder is missing instead and there is no old file to keep.
  const locked = path.join(exportsFolder, 'locked');
  fs.mkdirSync(locked);
  fs.writeFileSync(path.join(locked, 'kept.md'), "the user's notes\n");
  const restore = makeImmutable([locked]);
  if (!restore) fs.rmSync(locked, { recursive: true });
  try {
    await withPage(dialogEnv, t, async ({ page, watch }) => {
      watch.allowRejections('plugin:fs|write_text_file');
      const viewer = await openConversation(page, markdownSession().title);
      await viewer.getByRole('button', { name: 'Export conversation', exact: true }).click();
      await expectVisible(viewer.getByRole('alert'));
      assert.notEqual((await viewer.getByRole('alert').innerText()).trim(), '');
      await expectVisible(viewer.getByRole('button', { name: 'Export conversation', exact: true }));
      await expectCount(viewer.getByRole('button', { name: 'Exported', exact: true }), 0);
      assert.equal(watch.rejected('plugin:fs|write_text_file').length, 1);
    });
  } finally {
    restore?.();
  }
  if (restore) {
    assert.deepEqual(listFolder(locked), ['kept.md']);
    assert.equal(fs.readFileSync(path.join(locked, 'kept.md'), 'utf8'), "the user's notes\n");
  } else {
    assert.equal(fs.existsSync(locked), false);
  }
});

// -------------------------------------------------------- the download road

/** Clicks `button` and answers the download it starts, saved to a file. */
async function downloadOf(page, button) {
  const [download] = await Promise.all([page.waitForEvent('download'), button.click()]);
  const file = path.join(downloadEnv.home.root, `download-${Date.now()}`);
  await download.saveAs(file);
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(file) };
}

test('in a plain browser tab the viewer offers the same bytes as a download', async (t) => {
  const s = downloadEnv.home.byKey.markdown;
  await withPage(downloadEnv, t, async ({ page, watch }) => {
    const viewer = await openConversation(page, s.title);
    const md = await downloadOf(page, viewer.getByRole('button', { name: 'Export conversation', exact: true }));
    await expectVisible(viewer.getByRole('button', { name: 'Exported', exact: true }));
    assert.equal(md.name, `${s.title}.md`);
    assert.equal(md.bytes.toString('utf8'), (await exportAgain(downloadEnv.app, watch, 'export_session')).result.markdown);

    const docx = await downloadOf(page, viewer.getByRole('button', { name: 'Conversation Word', exact: true }));
    assert.equal(docx.name, `${s.title}.docx`);
    assert.deepEqual([...docx.bytes], (await exportAgain(downloadEnv.app, watch, 'export_session_word')).result.bytes);
    wordDocumentXml(docx.bytes);
    // No dialog and no file write of the shell's.
    assert.equal(watch.invoked('plugin:dialog|save').length, 0);
    assert.equal(watch.commands.filter((c) => c.command.startsWith('plugin:fs|')).length, 0);
  });
});

test('a download is named as the page names it: unsafe characters replaced, the pair suffixed', async (t) => {
  const s = downloadEnv.home.byKey.hostile;
  await withPage(downloadEnv, t, async ({ page, watch }) => {
    const viewer = await openConversation(page, s.title);
    const pair = await downloadOf(page, viewer.getByRole('button', { name: 'Export Q&A', exact: true }).first());
    // Show <img src=x onerror="window.__quendrelPwned=1">
    assert.equal(pair.name, 'Show -img src=x onerror=-window.__quendrelPwned=1---qa.md');
    assert.equal(pair.bytes.toString('utf8'), (await exportAgain(downloadEnv.app, watch, 'export_session')).result.markdown);
  });
});
