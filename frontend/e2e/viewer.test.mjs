// Opening conversations in the viewer: what a card shows, the display fields,
// long messages, evidence lines; over the generated home and the real
// transcripts beside it.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { eventually, expectCount, expectHidden, expectText, expectVisible, startEnvironment, withPage } from './support/app.mjs';
import { allSessions, resetPreferences, viewOf } from './support/library.mjs';
import { messageCard, multiSelect, openConversation, option, setDisplayField, setOption } from './support/ui.mjs';

let env;
before(async () => {
  env = await startEnvironment({ home: { samples: true } });
});
after(async () => {
  await env?.stop();
});
// Display-field changes are saved; every test starts from the defaults.
beforeEach(async () => {
  await resetPreferences(env.app);
});

async function displayFields(viewer) {
  const toggle = multiSelect(viewer, 'Display fields');
  await toggle.click();
  return toggle;
}

test('a Markdown answer shows its table, task list, footnote and code block', async (t) => {
  const s = env.home.byKey.markdown;
  const view = await viewOf(env.app, s.title);
  const answer = view.observation.messages[1];
  await withPage(env, t, async ({ page }) => {
    const viewer = await openConversation(page, s.title);
    await expectText(viewer.getByText('2 messages', { exact: true }), '2 messages');
    await expectVisible(viewer.getByText('Claude Code', { exact: true }));
    await expectVisible(viewer.getByText(s.cwd, { exact: true }));
    await expectVisible(viewer.getByText(/^Parsed by \S+ \S+ · Rule \S+$/));

    const card = messageCard(page, answer.message_id);
    await expectVisible(card);
    const table = card.getByRole('table');
    await expectVisible(table.getByRole('cell', { name: 'Tag the build', exact: true }));
    await expectVisible(table.getByRole('columnheader', { name: 'Owner', exact: true }));
    const boxes = card.getByRole('checkbox');
    await expectCount(boxes, 2);
    assert.equal(await boxes.nth(0).isChecked(), true);
    assert.equal(await boxes.nth(1).isChecked(), false);
    await expectText(card.locator('pre'), 'git tag -s v1.4.0 -m "release 1.4.0"');

    // The footnote reference leads to its note inside the same card.
    const inside = await card.evaluate((element) => {
      const refs = [...element.querySelectorAll('a[href^="#"]')];
      return refs.map((a) => {
        const target = document.getElementById(decodeURIComponent(a.getAttribute('href').slice(1)));
        return { href: a.getAttribute('href'), found: Boolean(target), inCard: Boolean(target && element.contains(target)) };
      });
    });
    assert.ok(inside.length >= 1, 'no footnote reference');
    for (const ref of inside) assert.deepEqual(ref, { ...ref, found: true, inCard: true });
    await expectVisible(card.getByText('The template lives in docs/release.md.'));
  });
});

test('display fields add tool calls and results and the count follows', async (t) => {
  const s = env.home.byKey['claude-tools'];
  const view = await viewOf(env.app, s.title);
  await withPage(env, t, async ({ page, watch }) => {
    const viewer = await openConversation(page, s.title);
    // User and assistant messages: the tool-result message is hidden.
    await expectVisible(viewer.getByText('3 / 4 messages', { exact: true }));
    await expectHidden(viewer.getByText('Tool call · Bash', { exact: true }));
    const toggle = await displayFields(viewer);
    await expectText(toggle, /2 fields selected/);

    await setOption(page, 'Work process (tool calls)', true);
    await expectVisible(viewer.getByText('Tool call · Bash', { exact: true }));
    await setOption(page, 'Tool results', true);
    await expectVisible(viewer.getByText('Tool result', { exact: true }));
    await expectVisible(viewer.getByText('4 messages', { exact: true }));
    // Escape closes the choices.
    await page.keyboard.press('Escape');
    await expectCount(option(page, 'Tool results'), 0);

    // The folded blocks hold the JSON of the call and of the result.
    await viewer.getByText('Tool call · Bash', { exact: true }).click();
    await expectVisible(viewer.getByText(/"command": "ls -la"/));
    await viewer.getByText('Tool result', { exact: true }).click();
    await expectVisible(viewer.getByText(/README\.md/));

    await displayFields(viewer);
    await setOption(page, 'User messages', false);
    await expectVisible(viewer.getByText('3 / 4 messages', { exact: true }));
    await expectCount(messageCard(page, view.observation.messages[0].message_id), 0);

    // Each change is saved as the whole list, the last one answered (stored).
    await eventually(() => {
      assert.equal(watch.onTheirWay('update_ui_preferences').length, 0);
      const saved = watch.answered('update_ui_preferences').at(-1)?.args.preferences.display_fields;
      assert.deepEqual(saved, ['assistant', 'tool_call', 'tool_result']);
    });
  });
});

test('the display-field choices open in full view, covered by nothing', async (t) => {
  const s = env.home.byKey['claude-tools'];
  await withPage(env, t, async ({ page }) => {
    const viewer = await openConversation(page, s.title);
    await displayFields(viewer);
    const labels = [
      'User messages',
      'AI replies',
      'Work process (tool calls)',
      'Tool results',
      'System prompt',
      'Original evidence',
      'Unrecognized content',
    ];
    for (const label of labels) {
      const box = option(page, label);
      await expectVisible(box);
      // What a press on the middle of the check box would reach.
      const reached = await box.evaluate((element) => {
        const r = element.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return hit === element || element.closest('label')?.contains(hit) ? null : hit?.outerHTML.slice(0, 80) ?? 'nothing';
      });
      assert.equal(reached, null, `the check box of ${label} lies under ${reached}`);
    }
  });
});

test('a long message starts collapsed and can be expanded and collapsed again', async (t) => {
  const s = env.home.byKey.long;
  const view = await viewOf(env.app, s.title);
  const answer = view.observation.messages[1];
  assert.ok(s.messages[1].text.length > 900);
  await withPage(env, t, async ({ page }) => {
    await openConversation(page, s.title);
    const card = messageCard(page, answer.message_id);
    const expand = card.getByRole('button', { name: 'Show full message', exact: true });
    await expectVisible(expand);
    const collapsedHeight = (await card.boundingBox()).height;

    await expand.click();
    const collapse = card.getByRole('button', { name: 'Collapse long message', exact: true });
    await expectVisible(collapse);
    await eventually(async () => assert.ok((await card.boundingBox()).height > collapsedHeight + 40));
    await expectVisible(card.getByText(/The last line of the summary\./));

    await collapse.click();
    await expectVisible(expand);
    await eventually(async () => assert.ok((await card.boundingBox()).height <= collapsedHeight + 1));

    // The short question is never collapsed.
    const question = messageCard(page, view.observation.messages[0].message_id);
    assert.equal(await question.getByRole('button', { name: 'Show full message' }).count(), 0);
  });
});

test('evidence lines name the JSONL line and the start of the file hash', async (t) => {
  const s = env.home.byKey.long;
  const view = await viewOf(env.app, s.title);
  const hash = s.contentHash.slice(0, 12);
  await withPage(env, t, async ({ page }) => {
    const viewer = await openConversation(page, s.title);
    await expectCount(viewer.getByText('View original evidence', { exact: true }), 0);
    await setDisplayField(page, viewer, 'Original evidence', true);

    const blocks = viewer.getByText('View original evidence', { exact: true });
    await expectCount(blocks, 2);
    for (const [i, message] of view.observation.messages.entries()) {
      const card = messageCard(page, message.message_id);
      await card.getByText('View original evidence', { exact: true }).click();
      await expectVisible(card.getByText(`JSONL line ${s.messages[i].line} · ${hash}…`, { exact: true }));
    }
  });
});

test('a real transcript opens with every message card it holds', async (t) => {
  const generated = new Set(env.home.sessions.map((s) => s.title));
  const sessions = await allSessions(env.app);
  // Some real transcripts share their first prompt, so their titles too:
  // the row is found by its title, which must be one of a kind.
  const once = (title) => sessions.filter((s) => s.title === title).length === 1;
  const sample = sessions
    .slice(0, 30)
    .find((s) => s.title && !generated.has(s.title) && once(s.title) && s.source_product_id === 'claude_code');
  if (!env.home.samplesCopied || !sample) {
    t.skip('the shared samples are not present');
    return;
  }
  const view = await viewOf(env.app, sample.title);
  await withPage(env, t, async ({ page }) => {
    const viewer = await openConversation(page, sample.title);
    await displayFields(viewer);
    for (const label of ['Work process (tool calls)', 'Tool results', 'System prompt', 'Unrecognized content']) {
      await setOption(page, label, true);
    }
    const total = view.observation.messages.length;
    await expectVisible(viewer.getByText(new RegExp(`^(\\d+ / )?${total} messages?$`)));
    const first = view.observation.messages[0];
    const last = view.observation.messages.at(-1);
    await messageCard(page, first.message_id).waitFor({ state: 'attached' });
    await messageCard(page, last.message_id).waitFor({ state: 'attached' });
  });
});
