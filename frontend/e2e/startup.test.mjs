// Starting up: a first start with nothing scanned, where the user starts the
// scan; and a later start whose index was rebuilt, where the page scans by
// itself and shows that it is preparing the library meanwhile.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { ACTIVE, eventually, expectCount, expectVisible, holdCommand, startEnvironment, withPage } from './support/app.mjs';
import { GENERATED_SESSION_COUNT } from './support/home.mjs';
import { assertReceiptShows, openReceipt, receiptButton } from './support/receipt.mjs';
import { listColumn, navItem } from './support/ui.mjs';

const PREPARING = 'Preparing local conversations';
const PREPARING_TEXT =
  'Quendrel is rebuilding the local search index and will show conversations as they become available.';
const total = (page) => listColumn(page).getByText(`${GENERATED_SESSION_COUNT} local conversations`, { exact: true });

describe('a first start with nothing scanned', () => {
  let env;
  before(async () => {
    env = await startEnvironment({ scan: false });
  });
  after(async () => {
    await env?.stop();
  });

  test('the empty library offers a scan; the scan fills it and leaves a receipt', async (t) => {
    await withPage(env, t, async ({ page, watch }) => {
      const list = listColumn(page);
      await expectVisible(list.getByText('No local catalog yet', { exact: true }));
      await expectVisible(
        list.getByText(
          'Scan Antigravity, Codex, and other local Agent conversations to build a rebuildable local search index.',
          { exact: true },
        ),
      );
      // Nothing was scanned at start, so there is no receipt yet.
      await eventually(async () => assert.equal(await receiptButton(page).isDisabled(), true));
      await eventually(() => assert.equal(watch.invoked('start_authorized_scan').length, 1));
      assert.equal(watch.invoked('scan_all_sources').length, 0);

      // The page follows the run until an answer says it has ended.
      const ended = page.waitForResponse(
        async (r) => r.url().endsWith('/invoke/get_core_task') && !ACTIVE.has((await r.json())?.status),
        { timeout: 20_000 },
      );
      await list.getByRole('button', { name: 'Scan this computer', exact: true }).click();
      await eventually(() => assert.equal(watch.invoked('scan_all_sources').length, 1));
      await navItem(page, 'Conversations').click();
      // The list fills when the followed run has ended.
      await expectVisible(total(page), 15_000);
      await expectCount(page.getByText('No local catalog yet', { exact: true }), 0);

      await ended;
      const [run] = await env.app.invoke('list_recent_runs');
      assert.equal(run.status, 'succeeded');
      const { text } = await openReceipt(page);
      assertReceiptShows(text, run);
    });
  });
});

describe('a start over a rebuilt index after an earlier scan', () => {
  let env;
  before(async () => {
    env = await startEnvironment({ home: { scanAuthorized: true, staleIndex: true }, scan: false });
  });
  after(async () => {
    await env?.stop();
  });

  test('the page scans by itself and shows the preparing state until the scan has ended', async (t) => {
    // The start-up scan's request is held back, so the preparing state stays
    // on screen for as long as the test looks at it.
    let release;
    const prepare = async (page) => {
      release = await holdCommand(page, 'start_authorized_scan');
    };
    await withPage(env, t, { prepare }, async ({ page, watch }) => {
      const list = listColumn(page);
      await expectVisible(list.getByText(PREPARING, { exact: true }));
      await expectVisible(list.getByText(PREPARING_TEXT, { exact: true }));
      await expectCount(list.getByRole('button', { name: 'Scan this computer' }), 0);

      const answered = page.waitForResponse((r) => r.url().endsWith('/invoke/start_authorized_scan'));
      release();
      const answer = await (await answered).json();
      assert.equal(answer.index_rebuilt, true);
      assert.ok(answer.run, 'the start-up scan did not start');
      // Still preparing while the run is followed; the rows come when it ends.
      await expectVisible(total(page), 15_000);
      await expectCount(list.getByText(PREPARING, { exact: true }), 0);
      assert.equal(watch.invoked('start_authorized_scan').length, 1);
      assert.equal(watch.invoked('scan_all_sources').length, 0);
      assert.ok(watch.invoked('get_core_task').every((c) => c.args.processingRunId === answer.run.processing_run_id));
    });
  });
});
