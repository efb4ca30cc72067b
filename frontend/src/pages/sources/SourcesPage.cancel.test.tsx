// What the sources page says of a scan that ended after a cancel: stopped
// part-way (and how far it came), or already finished before the cancel
// could stop anything; in both languages.
import { cleanup, render } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import type { ProcessingRun } from '../../api/types';
import { dictionariesReady, i18n } from '../../i18n/i18n';
import { scanRun } from '../../testing/scanRuns';
import { SourcesPage } from './SourcesPage';

beforeAll(async () => {
  await dictionariesReady;
});
afterEach(cleanup);
afterAll(async () => {
  await i18n.changeLanguage('en');
});

// The first scan of 3,000 conversations, cancelled after 284 were indexed;
// and one whose cancel came once all 3,000 were.
const stoppedPartWay = scanRun('cancelled', 284, 'indexing', 284);
const finishedFirst = scanRun('succeeded', 3000, 'indexed', 3000);

interface Case {
  name: string;
  language: 'en' | 'zh-CN';
  run: ProcessingRun;
  cancelAsked: boolean;
  chip: string;
  headline: string;
  detail: string | null;
}

const cases: Case[] = [
  {
    name: 'stopped part-way',
    language: 'en',
    run: stoppedPartWay,
    cancelAsked: true,
    chip: 'Cancelled',
    headline: 'Scan cancelled',
    detail: '284 of 3000 conversations were indexed before the scan stopped.',
  },
  {
    name: 'stopped part-way',
    language: 'zh-CN',
    run: stoppedPartWay,
    cancelAsked: true,
    chip: '已取消',
    headline: '扫描已取消',
    detail: '扫描停止前，3000 个对话中已有 284 个建立了索引。',
  },
  // A run stored as cancelled says so after the page is opened again, when
  // the shell no longer knows of the cancel.
  {
    name: 'stopped part-way, read back later',
    language: 'en',
    run: stoppedPartWay,
    cancelAsked: false,
    chip: 'Cancelled',
    headline: 'Scan cancelled',
    detail: '284 of 3000 conversations were indexed before the scan stopped.',
  },
  {
    name: 'cancel after it had finished',
    language: 'en',
    run: finishedFirst,
    cancelAsked: true,
    chip: 'Ready',
    headline: 'The scan had already finished',
    detail: 'It ended before the cancel arrived, so nothing was stopped.',
  },
  {
    name: 'cancel after it had finished',
    language: 'zh-CN',
    run: finishedFirst,
    cancelAsked: true,
    chip: '就绪',
    headline: '扫描已经完成',
    detail: '取消请求到达时扫描已经结束，没有中止任何内容。',
  },
  {
    name: 'finished, no cancel asked',
    language: 'en',
    run: finishedFirst,
    cancelAsked: false,
    chip: 'Ready',
    headline: 'Local index ready',
    detail: null,
  },
];

describe('the sources page after a cancel', () => {
  // A time limit a busy machine meets: drawing the page is all a case waits for.
  it.each(cases)('$name ($language)', async ({ language, run, cancelAsked, chip, headline, detail }) => {
    await i18n.changeLanguage(language);
    const view = render(
      <SourcesPage
        productCounts={{ claude_code: 3000 }}
        runs={[run]}
        activeRun={run}
        desktop
        cancelRequestedRunId={cancelAsked ? run.processing_run_id : null}
        onStartScan={() => {}}
        onCancelScan={() => {}}
      />,
    );
    const summary = view.container.querySelector('.sources-summary')!;
    expect(summary.querySelector('.status-chip')?.textContent).toBe(chip);
    expect(summary.querySelector('h2')?.textContent).toBe(headline);
    expect(summary.querySelector('.sources-after-cancel')?.textContent ?? null).toBe(detail);
    // The run has ended: no progress bar, no cancel button.
    expect(view.queryByRole('progressbar')).toBeNull();
    expect(summary.querySelectorAll('button')).toHaveLength(1);
  }, 30_000);
});
