// The receipt of the last scan, over the generated home and the real
// transcripts (some of which cannot be read, so the receipt has errors).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startEnvironment, withPage } from './support/app.mjs';
import { assertReceiptShows, closeReceiptBothWays, openReceipt, receiptButton } from './support/receipt.mjs';

let env;
before(async () => {
  env = await startEnvironment({ home: { samples: true } });
});
after(async () => {
  await env?.stop();
});

test('the receipt shows the last scan: status, counts, errors and run id', async (t) => {
  const [latest] = await env.app.invoke('list_recent_runs');
  assert.equal(latest.processing_run_id, env.run.processing_run_id);
  await withPage(env, t, async ({ page }) => {
    await receiptButton(page).waitFor();
    const { text } = await openReceipt(page);
    assertReceiptShows(text, latest);
    // A code without a text of its own is named in the generic sentence.
    for (const error of latest.errors) {
      assert.ok(text.includes(`The operation could not be completed (error code: ${error.code}).`), error.code);
    }
    await closeReceiptBothWays(page);
  });
});
