// Batch export: choose a range and a format, preview it, pick the folder and
// follow the task until it ends.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { hasDialogs } from '../../api/bridge';
import {
  cancelBatchExport,
  getBatchExport,
  listBatchExports,
  previewBatchExport,
  startBatchExport,
} from '../../api/commands';
import { isConnectionFailure } from '../../api/connection';
import { chooseExportFolder } from '../../api/shellPlugins';
import type { BatchExportFormat, BatchExportPreview, BatchExportTask, ConflictPolicy } from '../../api/types';
import { errorCode, errorText } from '../../i18n/errors';
import { batchStatusLabel, formatBytes } from '../../format/formatters';
import { BusyButton } from '../../widgets/BusyButton';
import { CancelButton } from '../../widgets/CancelButton';
import { Icon } from '../../widgets/Icon';
import { ProgressBar } from '../../widgets/ProgressBar';
import { Poller } from '../../shell/poller';
import { DisplayFieldSelect } from '../viewer/DisplayFieldSelect';
import {
  askedHere,
  batchProgressPercent,
  buildBatchFilter,
  isActiveTask,
  newestFirst,
  putTaskFirst,
  rememberStart,
  type BatchPeriod,
  type BatchSource,
  type StartTicket,
} from './batchRules';

const TASK_POLL_MS = 700;
const ERROR_PAGE = 100;

interface ExportPageProps {
  desktop: boolean;
  displayFields: string[];
  onDisplayFieldsChange: (fields: string[]) => void;
}

export function ExportPage({ desktop, displayFields, onDisplayFieldsChange }: ExportPageProps) {
  const { t } = useTranslation();
  const [source, setSource] = useState<BatchSource>('all');
  const [period, setPeriod] = useState<BatchPeriod>('all');
  const [format, setFormat] = useState<BatchExportFormat>('markdown');
  const [policy, setPolicy] = useState<ConflictPolicy>('keep_both');
  const [preview, setPreview] = useState<BatchExportPreview | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [tasks, setTasks] = useState<BatchExportTask[]>([]);
  const [current, setCurrent] = useState<BatchExportTask | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [folder, setFolder] = useState('');
  // The back end's refusal of the typed folder, said beside the field.
  const [folderError, setFolderError] = useState<string | null>(null);
  const folderErrorId = useId();
  const dialogs = hasDialogs();
  const active = isActiveTask(current);

  const showFailure = useCallback((failure: unknown) => setError(errorText(failure)), []);

  // Back on the page: the tasks of this run of the application, newest first.
  useEffect(() => {
    if (!desktop) return;
    listBatchExports().then((listed) => {
      const ordered = newestFirst(listed);
      setTasks(ordered);
      setCurrent(ordered.find(isActiveTask) ?? null);
    }, showFailure);
  }, [desktop, showFailure]);

  const followedId = active ? current.task_id : null;
  useEffect(() => {
    if (!followedId || !desktop) return undefined;
    const poller = new Poller<BatchExportTask>({
      poll: () => getBatchExport(followedId),
      interval: TASK_POLL_MS,
      onAnswer: (task) => {
        setCurrent(task);
        setTasks((list) => putTaskFirst(list, task));
        return isActiveTask(task);
      },
      onVanished: () => setCurrent(null),
      onFailure: showFailure,
    });
    poller.start();
    return () => poller.stop();
  }, [followedId, desktop, showFailure]);

  const changeRange = <T,>(set: (value: T) => void) => (value: T) => {
    set(value);
    setPreview(null);
  };

  const runPreview = async () => {
    setPreviewing(true);
    setError(null);
    try {
      setPreview(await previewBatchExport(buildBatchFilter(source, period, format, displayFields)));
    } catch (failure) {
      showFailure(failure);
    } finally {
      setPreviewing(false);
    }
  };

  const follow = (task: BatchExportTask) => {
    setCurrent(task);
    setTasks((list) => putTaskFirst(list, task));
  };

  // A start refused because a batch runs: when that batch is one this tab
  // asked for (its answer was lost, say), the user's export is under way and
  // the page follows it; another program's or tab's is said as a refusal.
  const followOwnRunning = async (): Promise<boolean> => {
    try {
      const running = (await listBatchExports()).find(isActiveTask);
      if (!running || !askedHere(running)) return false;
      follow(running);
      return true;
    } catch {
      return false;
    }
  };

  const start = async () => {
    if (!preview || preview.file_count < 1) return;
    setError(null);
    setFolderError(null);
    let ticket: StartTicket | null = null;
    try {
      let outputDirectory: string | null;
      if (dialogs) outputDirectory = await chooseExportFolder();
      else outputDirectory = folder.trim() === '' ? null : folder.trim();
      if (outputDirectory === null) return;
      const request = {
        filter: buildBatchFilter(source, period, format, displayFields),
        output_directory: outputDirectory,
        conflict_policy: policy,
      };
      ticket = rememberStart(request);
      const task = await startBatchExport(request);
      ticket.answered(task);
      follow(task);
    } catch (failure) {
      // Without an answer the start may yet have begun an export.
      if (!isConnectionFailure(failure)) ticket?.refused();
      const code = errorCode(failure);
      if (code === ALREADY_RUNNING && (await followOwnRunning())) return;
      if (!dialogs && code === FOLDER_REFUSED) setFolderError(folderRefusalText(failure, t));
      else showFailure(failure);
    }
  };

  // The task whose cancel was asked: one request, the button resting from
  // the press on.
  const [cancelAsked, setCancelAsked] = useState<string | null>(null);
  const cancel = async () => {
    if (!isActiveTask(current) || cancelAsked === current.task_id) return;
    const id = current.task_id;
    setCancelAsked(id);
    try {
      await cancelBatchExport(id);
      setCurrent((task) => (task && task.task_id === id ? { ...task, status: 'cancelling' } : task));
    } catch (failure) {
      setCancelAsked(null);
      showFailure(failure);
    }
  };

  const shown = current ?? tasks[0] ?? null;
  const previewButton = useRef<HTMLButtonElement>(null);

  return (
    <section className="narrow-page export-page" aria-label={t('batchExport.title')}>
      <h1>{t('batchExport.title')}</h1>
      <p className="page-description">{t('batchExport.description')}</p>
      {error ? (
        <p className="inline-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="export-panels">
        <div className="export-panel">
          <h2>{t('batchExport.rangeTitle')}</h2>
          <div className="export-form">
            <label className="form-field">
              <span>{t('batchExport.source')}</span>
              <select value={source} onChange={(event) => changeRange(setSource)(event.target.value as BatchSource)}>
                <option value="all">{t('batchExport.allSources')}</option>
                <option value="antigravity">AntiGravity</option>
                <option value="claude_code">Claude Code</option>
                <option value="codex">Codex</option>
              </select>
            </label>
            <div className="form-field">
              <span>{t('settings.displayFields')}</span>
              <DisplayFieldSelect
                selected={displayFields}
                onChange={(fields) => {
                  setPreview(null);
                  onDisplayFieldsChange(fields);
                }}
              />
            </div>
            <label className="form-field">
              <span>{t('batchExport.time')}</span>
              <select value={period} onChange={(event) => changeRange(setPeriod)(event.target.value as BatchPeriod)}>
                <option value="all">{t('batchExport.allTime')}</option>
                <option value="30_days">{t('batchExport.last30Days')}</option>
                <option value="year">{t('batchExport.lastYear')}</option>
              </select>
            </label>
            <label className="form-field">
              <span>{t('batchExport.format')}</span>
              <select
                value={format}
                onChange={(event) => changeRange(setFormat)(event.target.value as BatchExportFormat)}
              >
                <option value="markdown">Markdown (.md)</option>
                <option value="word">Word (.docx)</option>
              </select>
            </label>
          </div>
          <BusyButton
            className="primary-button"
            ref={previewButton}
            disabled={!desktop}
            busy={previewing || active}
            onClick={runPreview}
          >
            {previewing ? t('batchExport.previewing') : t('batchExport.preview')}
          </BusyButton>
        </div>
        <div className="export-panel">
          <h2>{t('batchExport.previewTitle')}</h2>
          {preview ? (
            <>
              <div className="preview-figures">
                <div>
                  <strong>{preview.session_count}</strong>
                  <span>{t('batchExport.conversations')}</span>
                </div>
                <div>
                  <strong>{preview.file_count}</strong>
                  <span>{t('batchExport.files')}</span>
                </div>
                <div>
                  <strong>{formatBytes(preview.estimated_bytes)}</strong>
                  <span>{t('batchExport.estimatedSize')}</span>
                </div>
              </div>
              <p className="preview-note">
                {t('batchExport.sourceBreakdown', {
                  indexed: preview.indexed_sessions,
                  onDemand: preview.on_demand_sessions,
                })}
              </p>
              <label className="form-field">
                <span>{t('batchExport.conflict')}</span>
                <select value={policy} onChange={(event) => setPolicy(event.target.value as ConflictPolicy)}>
                  <option value="keep_both">{t('batchExport.keepBoth')}</option>
                  <option value="skip">{t('batchExport.skip')}</option>
                  <option value="overwrite">{t('batchExport.overwrite')}</option>
                </select>
              </label>
              {dialogs ? null : (
                <div className="form-field">
                  <label className="form-field">
                    <span>{t('batchExport.folderPath')}</span>
                    <input
                      type="text"
                      value={folder}
                      spellCheck={false}
                      aria-invalid={folderError ? true : undefined}
                      aria-describedby={folderError ? folderErrorId : undefined}
                      onChange={(event) => {
                        setFolder(event.target.value);
                        setFolderError(null);
                      }}
                    />
                  </label>
                  {folderError ? (
                    <p className="inline-error field-error" id={folderErrorId} role="alert">
                      {folderError}
                    </p>
                  ) : null}
                </div>
              )}
              <BusyButton
                className="primary-button"
                disabled={!desktop || preview.file_count === 0 || (!dialogs && folder.trim() === '')}
                busy={active}
                onClick={start}
              >
                {dialogs ? t('batchExport.chooseFolderAndStart') : t('batchExport.startExport')}
              </BusyButton>
            </>
          ) : (
            <p className="preview-hint">
              <Icon name="export" />
              {t('batchExport.previewHint')}
            </p>
          )}
        </div>
      </div>
      {shown ? (
        <TaskReceipt
          key={shown.task_id}
          task={shown}
          cancelAsked={cancelAsked === shown.task_id}
          onCancel={cancel}
          onCancelGoneWithFocus={() => previewButton.current?.focus()}
        />
      ) : null}
    </section>
  );
}

const FOLDER_REFUSED = 'application.batch_export_directory_invalid';
const ALREADY_RUNNING = 'application.batch_export_already_running';

// Which rule the typed folder broke, as the back end names it.
const FOLDER_RULES: Record<string, string> = {
  not_absolute: 'batchExport.folderNotAbsolute',
  missing: 'batchExport.folderMissing',
  not_a_folder: 'batchExport.folderNotFolder',
};

function folderRefusalText(failure: unknown, t: (key: string) => string): string {
  const reason = (failure as { details?: { reason?: unknown } }).details?.reason;
  const key = typeof reason === 'string' ? FOLDER_RULES[reason] : undefined;
  return key ? t(key) : errorText(failure);
}

function TaskReceipt(props: {
  task: BatchExportTask;
  cancelAsked: boolean;
  onCancel: () => unknown;
  onCancelGoneWithFocus: () => void;
}) {
  const { task, cancelAsked, onCancel } = props;
  const { t } = useTranslation();
  const [errorsShown, setErrorsShown] = useState(ERROR_PAGE);
  const active = isActiveTask(task);
  const cancelling = task.status === 'cancelling' || cancelAsked;
  const errors = task.errors ?? [];
  return (
    <section className="export-receipt" aria-live="polite">
      <header className="export-receipt-header">
        <span className={`status-chip run-status status-${task.status}`}>{batchStatusLabel(task.status)}</span>
        <h2>{t('batchExport.receiptTitle')}</h2>
        <span className="export-folder" title={task.output_directory}>
          {task.output_directory}
        </span>
        {active ? (
          <CancelButton busy={cancelling} onClick={onCancel} onGoneWithFocus={props.onCancelGoneWithFocus}>
            {cancelling ? t('batchExport.cancelling') : t('batchExport.cancel')}
          </CancelButton>
        ) : null}
      </header>
      <ProgressBar value={batchProgressPercent(task)} label={t('batchExport.receiptTitle')} />
      <div className="export-receipt-figures">
        <span>{t('batchExport.progress', { completed: task.completed_files, total: task.total_files })}</span>
        <span>{t('batchExport.succeeded', { count: task.succeeded })}</span>
        <span>{t('batchExport.skipped', { count: task.skipped })}</span>
        <span>{t('batchExport.failed', { count: task.failed })}</span>
        <span>{formatBytes(task.written_bytes)}</span>
      </div>
      {errors.length > 0 ? (
        <details className="folded-block export-errors">
          <summary>{t('batchExport.errorCount', { count: errors.length })}</summary>
          <ul>
            {errors.slice(0, errorsShown).map((failure, index) => {
              const sessionId = failure.details?.session_id;
              return (
                <li key={index}>
                  <code>{typeof sessionId === 'string' ? sessionId : failure.code}</code>
                  <span>{failure.message}</span>
                </li>
              );
            })}
          </ul>
          {errorsShown < errors.length ? (
            <button type="button" className="text-button" onClick={() => setErrorsShown((n) => n + ERROR_PAGE)}>
              {t('common.next')}
            </button>
          ) : null}
        </details>
      ) : null}
      <p className="export-memory-note">{t('batchExport.memoryNote')}</p>
    </section>
  );
}
