// The processing-receipt panel, read the way it reads on screen.
import assert from 'node:assert/strict';

import { expectCount, expectVisible } from './app.mjs';

const RUN_STATUS = {
  succeeded: 'Complete',
  partially_succeeded: 'Partially complete',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

export const receiptButton = (page) => page.getByRole('button', { name: 'Processing receipt', exact: true });
const closeButton = (page) => page.getByRole('button', { name: 'Close processing receipt', exact: true });

/** Opens the panel and answers its text, blanks folded. */
export async function openReceipt(page) {
  await receiptButton(page).click();
  await expectVisible(closeButton(page));
  // The innermost element holding both the close button and the figures.
  const panel = page.locator('*', { has: closeButton(page) }).filter({ hasText: 'Conversations added' }).last();
  await expectVisible(panel);
  return { panel, text: (await panel.innerText()).replace(/\s+/g, ' ') };
}

/** The panel shows the run's status, counts, errors and id. */
export function assertReceiptShows(text, run) {
  assert.match(text, /PROCESSING RECEIPT/);
  assert.match(text, /Processing receipt/);
  assert.match(text, new RegExp(RUN_STATUS[run.status]));
  const taskType = /Task type (.+?) Conversations added/.exec(text)?.[1];
  assert.ok(taskType, 'no task type');
  // A scan of every local source is no Codex scan.
  assert.notEqual(taskType.trim(), 'Codex scan');
  const c = run.counts;
  assert.match(text, new RegExp(`Conversations added ${c.succeeded}\\b`));
  assert.match(text, new RegExp(`Damaged items ${c.failed}\\b`));
  assert.match(text, new RegExp(`Unknown records ${c.unknown}\\b`));
  assert.match(text, new RegExp(`Missing attachments ${c.missing_attachments}\\b`));
  assert.match(text, run.external_data_transfers.length === 0 ? /External transfer None/ : /External transfer \d+/);
  if (run.errors.length === 0) {
    assert.match(text, /No structured errors/);
  } else {
    assert.match(text, /Needs attention/);
    for (const error of run.errors) assert.ok(text.includes(error.code), `${error.code} is not shown`);
  }
  assert.ok(text.includes(run.processing_run_id), 'the run id is not shown');
}

/** Closes the panel with its close button, reopens it and closes it from the overlay. */
export async function closeReceiptBothWays(page) {
  await closeButton(page).click();
  await expectCount(closeButton(page), 0);
  await receiptButton(page).click();
  await expectVisible(closeButton(page));
  // A press on the dimmed overlay beside the panel (which slides in from the right).
  await page.mouse.click(20, (page.viewportSize()?.height ?? 800) / 2);
  await expectCount(closeButton(page), 0);
}
