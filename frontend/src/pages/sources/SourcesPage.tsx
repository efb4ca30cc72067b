// The local index and its three parsers; start or cancel the scan of all sources.
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import type { ProcessingRun } from '../../api/types';
import { runProgressPercent } from '../../format/formatters';
import { AgentIcon } from '../../widgets/AgentIcon';
import { BusyButton } from '../../widgets/BusyButton';
import { CancelButton } from '../../widgets/CancelButton';
import { Icon } from '../../widgets/Icon';
import { ProgressBar } from '../../widgets/ProgressBar';
import { isActiveRun } from '../../shell/shellTypes';

export const PARSERS = [
  { id: 'antigravity', name: 'Antigravity', folder: '~/.gemini/antigravity-cli' },
  { id: 'claude_code', name: 'Claude Code', folder: '~/.claude/projects' },
  { id: 'codex', name: 'Codex', folder: '~/.codex/sessions' },
] as const;

interface SourcesPageProps {
  productCounts: Record<string, number>;
  runs: ProcessingRun[];
  activeRun: ProcessingRun | null;
  desktop: boolean;
  // The run whose cancel the user asked for, if any.
  cancelRequestedRunId?: string | null;
  // A promise keeps the button resting until it settles.
  onStartScan: () => unknown;
  onCancelScan: () => unknown;
}

export function SourcesPage(props: SourcesPageProps) {
  const { t } = useTranslation();
  const [filter, setFilter] = useState('');
  const running = isActiveRun(props.activeRun);
  const first = props.runs[0];
  const run = running ? props.activeRun : first && first.kind === 'scan_source' ? first : null;
  const percent = runProgressPercent(run);
  const startButton = useRef<HTMLButtonElement>(null);
  const total = Object.values(props.productCounts).reduce((sum, count) => sum + count, 0);
  const needle = filter.trim().toLowerCase();
  const parsers = PARSERS.filter(
    (parser) => needle === '' || parser.name.toLowerCase().includes(needle) || parser.folder.toLowerCase().includes(needle),
  );

  // Asked to stop: the scan ends its current file first, which may take a
  // while; until then the page says so and the cancel button rests.
  const cancelling = running && props.activeRun?.status === 'cancelling';
  const cancelAsked = running && props.cancelRequestedRunId === props.activeRun?.processing_run_id;
  const runningChip = cancelling ? t('sources.cancelling') : t('sources.scanning');
  // After a cancel the last scan either stopped part-way, and the page says
  // how far it came, or had ended before the cancel could stop anything.
  const ended = !running && run ? run : null;
  const stopped = ended?.status === 'cancelled';
  const cancelCameLate =
    !!ended &&
    props.cancelRequestedRunId === ended.processing_run_id &&
    (ended.status === 'succeeded' || ended.status === 'partially_succeeded');
  const state = running ? 'running' : stopped ? 'cancelled' : total > 0 ? 'succeeded' : 'idle';
  const chip = running
    ? runningChip
    : stopped
      ? t('sources.cancelled')
      : total > 0
        ? t('sources.ready')
        : t('sources.notScanned');
  const headline = cancelling
    ? t('sources.cancellingSummary')
    : running
      ? t('sources.scanInProgress')
      : stopped
        ? t('sources.cancelledSummary')
        : cancelCameLate
          ? t('sources.alreadyFinishedSummary')
          : total > 0
            ? t('sources.readySummary')
            : t('sources.notScannedSummary');
  const afterCancel =
    ended && stopped
      ? t('sources.cancelledProgress', { indexed: ended.counts.succeeded, total: ended.progress.total_units ?? '…' })
      : cancelCameLate
        ? t('sources.alreadyFinishedDetail')
        : null;

  return (
    <section className="narrow-page sources-page" aria-label={t('sources.label')}>
      <h1>{t('sources.title')}</h1>
      <p className="page-description">{t('sources.privacy')}</p>
      <div className="sources-summary">
        <span className={`status-chip source-state state-${state}`}>{chip}</span>
        <h2>{headline}</h2>
        {afterCancel ? <p className="sources-after-cancel">{afterCancel}</p> : null}
        <p>{t('sources.totalSummary', { count: total, sources: PARSERS.length })}</p>
        <div className="sources-actions">
          <BusyButton
            className="primary-button"
            disabled={!props.desktop}
            busy={running}
            onClick={props.onStartScan}
            ref={startButton}
          >
            {running ? t('sources.scanningAction') : total > 0 ? t('sources.rescan') : t('sources.startScan')}
          </BusyButton>
          {running ? (
            <CancelButton
              busy={cancelling || cancelAsked}
              onClick={props.onCancelScan}
              onGoneWithFocus={() => startButton.current?.focus()}
            >
              {cancelling ? t('sources.cancellingAction') : t('sources.cancelScan')}
            </CancelButton>
          ) : null}
        </div>
        {running && run ? (
          <div className="sources-progress">
            <ProgressBar value={percent} label={t('sources.scanProgress')} />
            <span>
              {t('sources.fileProgress', {
                completed: run.progress.completed_units ?? 0,
                total: run.progress.total_units ?? '…',
              })}
            </span>
            <span>{`${percent}%`}</span>
          </div>
        ) : null}
        <p className="sources-footer">
          <Icon name="brand" size={16} />
          {t('sources.indexOnly')}
        </p>
      </div>
      <div className="parsers">
        <header className="parsers-header">
          <h2>
            {t('sources.parsersTitle')} <span className="pill">{PARSERS.length}</span>
          </h2>
          <p>{t('sources.parsersDescription')}</p>
          {PARSERS.length > 5 ? (
            <input
              type="search"
              value={filter}
              placeholder={t('sources.filterPlaceholder')}
              aria-label={t('sources.filterPlaceholder')}
              onChange={(event) => setFilter(event.target.value)}
            />
          ) : null}
        </header>
        {parsers.length === 0 ? <p>{t('sources.noMatchingParsers')}</p> : null}
        <ul className="parser-list">
          {parsers.map((parser) => {
            const count = props.productCounts[parser.id] ?? 0;
            const parserState = running ? 'running' : count > 0 ? 'succeeded' : 'idle';
            return (
              <li key={parser.id} className="parser-row">
                <AgentIcon name={parser.id} />
                <span className="parser-name">{parser.name}</span>
                <span className="parser-folder" title={parser.folder}>
                  {parser.folder}
                </span>
                <span className="parser-count">
                  {count > 0 ? t('sources.conversationsCount', { count }) : t('sources.noConversations')}
                </span>
                <span className={`status-chip source-state state-${parserState}`}>
                  {running ? runningChip : count > 0 ? t('sources.ready') : t('sources.notScanned')}
                </span>
              </li>
            );
          })}
        </ul>
      </div>
    </section>
  );
}
