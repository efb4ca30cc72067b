// The library list over 31 generated sessions: one more than a page, two
// products, four folders, a year of dates.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { expectText, expectVisible, eventually, startEnvironment, withPage } from './support/app.mjs';
import { GENERATED_SESSION_COUNT, endOfLocalDay, localDateText } from './support/home.mjs';
import { listColumn, multiSelect, option, row } from './support/ui.mjs';

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.stop();
});

const newestFirst = () => [...env.home.sessions].sort((a, b) => b.updatedAt - a.updatedAt);
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const countText = (n) => plural(n, 'local conversation', 'local conversations');

/** The list_sessions queries the page sent, latest last. */
const listQueries = (watch) => watch.invoked('list_sessions').map((c) => c.args.query);

/** Every visible title of `sessions` is listed and every other one is not. */
async function expectListed(page, shown, hidden) {
  const list = listColumn(page);
  for (const s of shown) await expectVisible(row(list, s.title));
  for (const s of hidden) assert.equal(await row(list, s.title).count(), 0, `${s.title} is listed`);
}

test('31 conversations page as 1 / 2, then 2 / 2 with Next disabled', async (t) => {
  await withPage(env, t, async ({ page, watch }) => {
    const list = listColumn(page);
    await expectVisible(list.getByRole('heading', { name: 'Conversations', exact: true }));
    await expectVisible(list.getByText(countText(GENERATED_SESSION_COUNT), { exact: true }));
    const sessions = newestFirst();
    await expectListed(page, [sessions[0], sessions[29]], [sessions[30]]);
    await expectVisible(list.getByText('1 / 2', { exact: true }));
    const previous = list.getByRole('button', { name: 'Previous', exact: true });
    const next = list.getByRole('button', { name: 'Next', exact: true });
    assert.equal(await previous.isDisabled(), true);
    assert.deepEqual(listQueries(watch).at(-1), { offset: 0, limit: 30 });

    await next.click();
    await expectVisible(list.getByText('2 / 2', { exact: true }));
    await expectListed(page, [sessions[30]], [sessions[0], sessions[29]]);
    await eventually(async () => assert.equal(await next.isDisabled(), true));
    assert.equal(await previous.isDisabled(), false);
    assert.deepEqual(listQueries(watch).at(-1), { offset: 30, limit: 30 });

    await previous.click();
    await expectVisible(list.getByText('1 / 2', { exact: true }));
    await expectListed(page, [sessions[0]], [sessions[30]]);
  });
});

test('the source filter lists one product and sends its id', async (t) => {
  await withPage(env, t, async ({ page, watch }) => {
    const list = listColumn(page);
    const codex = env.home.sessions.filter((s) => s.product === 'codex');
    const claude = env.home.sessions.filter((s) => s.product === 'claude_code');
    const toggle = multiSelect(list, 'Filter by source');
    await expectText(toggle, /All sources/);
    await toggle.click();
    await expectVisible(option(page, 'Claude Code'));
    await option(page, 'Codex').check();

    await expectVisible(list.getByText(countText(codex.length), { exact: true }));
    await expectText(toggle, /Codex/);
    await expectListed(page, codex.slice(0, 3), claude);
    assert.deepEqual(listQueries(watch).at(-1), { offset: 0, limit: 30, source_product_ids: ['codex'] });

    // Both products ticked: every conversation again, the summary counts them.
    await option(page, 'Claude Code').check();
    await expectVisible(list.getByText(countText(GENERATED_SESSION_COUNT), { exact: true }));
    await expectText(toggle, /2 sources/);
  });
});

test('the folder filter lists the conversations of one working directory', async (t) => {
  await withPage(env, t, async ({ page, watch }) => {
    const list = listColumn(page);
    const folder = '/srv/gamma';
    const inFolder = env.home.sessions.filter((s) => s.cwd === folder);
    const elsewhere = env.home.sessions.filter((s) => s.cwd !== folder);
    const toggle = multiSelect(list, 'Filter by directory');
    await expectText(toggle, /All directories/);
    await toggle.click();
    await option(page, folder).check();

    await expectVisible(list.getByText(countText(inFolder.length), { exact: true }));
    await expectListed(page, inFolder, elsewhere.slice(0, 5));
    assert.deepEqual(listQueries(watch).at(-1), { offset: 0, limit: 30, working_directories: [folder] });

    // Unticking it lists everything again, without the filter in the query.
    await option(page, folder).uncheck();
    await expectVisible(list.getByText(countText(GENERATED_SESSION_COUNT), { exact: true }));
    assert.deepEqual(listQueries(watch).at(-1), { offset: 0, limit: 30 });
  });
});

test('the date filter lists what was updated until the end of that local day', async (t) => {
  await withPage(env, t, async ({ page, watch }) => {
    const list = listColumn(page);
    const date = localDateText(30);
    const until = endOfLocalDay(date);
    const older = env.home.sessions.filter((s) => s.updatedAt <= until);
    const newer = env.home.sessions.filter((s) => s.updatedAt > until);
    assert.ok(older.length > 0 && newer.length > 0);

    await list.getByLabel('Until', { exact: true }).fill(date);
    await expectVisible(list.getByText(countText(older.length), { exact: true }));
    await expectListed(page, older.slice(0, 3), newer);
    assert.deepEqual(listQueries(watch).at(-1), { offset: 0, limit: 30, updated_until: until });

    // A day before every conversation: the filtered empty state.
    await list.getByLabel('Until', { exact: true }).fill(localDateText(1000));
    await expectVisible(list.getByText('No conversations match the filters', { exact: true }));
    await expectVisible(list.getByText('Try a different source, directory, or time range.', { exact: true }));
  });
});
