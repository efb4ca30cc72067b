import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import type { ProcessingRun, StructuredError } from '../api/types';
import { errorTextForCode } from '../i18n/errors';
import { runStatusLabel } from '../format/formatters';
import { Icon } from './Icon';

interface ReceiptPanelProps {
  run: ProcessingRun | null;
  onClose: () => void;
}

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea, [tabindex]:not([tabindex="-1"])';

// The controls Tab walks through inside `root`, in document order.
export function focusableWithin(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => !element.hasAttribute('inert'));
}

// A modal dialog: it takes the focus when it opens, Tab and Shift+Tab go
// round its own controls, Escape closes it, and on closing the focus goes
// back to where it was (the button that opened it).
export function ReceiptPanel({ run, onClose }: ReceiptPanelProps) {
  const { t } = useTranslation();
  const panel = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    closeButton.current?.focus();
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);

  // Listened for on the document: a click on the panel's text leaves the
  // focus on the page's body, and Escape and Tab must still work.
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      onClose();
      return;
    }
    if (event.key !== 'Tab' || !panel.current) return;
    const controls = focusableWithin(panel.current);
    if (controls.length === 0) {
      event.preventDefault();
      return;
    }
    const first = controls[0]!;
    const last = controls[controls.length - 1]!;
    const at = document.activeElement;
    if (event.shiftKey && (at === first || !panel.current.contains(at))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (at === last || !panel.current.contains(at))) {
      event.preventDefault();
      first.focus();
    }
  };
  const keyHandler = useRef(onKeyDown);
  keyHandler.current = onKeyDown;
  useEffect(() => {
    const listener = (event: KeyboardEvent) => keyHandler.current(event);
    document.addEventListener('keydown', listener);
    return () => document.removeEventListener('keydown', listener);
  }, []);

  return (
    <div
      className="receipt-overlay"
      onMouseDown={(event) => {
        if (event.target !== event.currentTarget) return;
        // The press would move the focus to the page's body once the panel
        // is gone, past the button that takes it back.
        event.preventDefault();
        onClose();
      }}
    >
      <div className="receipt-panel" role="dialog" aria-modal="true" aria-label={t('receipt.label')} ref={panel}>
        <div className="receipt-header">
          <div>
            <p className="receipt-eyebrow">{t('receipt.eyebrow')}</p>
            <h2>{t('receipt.label')}</h2>
          </div>
          <button
            type="button"
            className="icon-button"
            aria-label={t('receipt.closeLabel')}
            onClick={onClose}
            ref={closeButton}
          >
            ×
          </button>
        </div>
        {run ? <ReceiptBody run={run} /> : <p className="receipt-empty">{t('receipt.empty')}</p>}
      </div>
    </div>
  );
}

// Errors shown at once; a run with thousands of them draws the first ones
// and adds the rest on request.
const ERROR_PAGE = 200;

function ReceiptBody({ run }: { run: ProcessingRun }) {
  const { t } = useTranslation();
  const transfers = run.external_data_transfers ?? [];
  const rows: Array<[string, string | number]> = [
    [t('receipt.taskType'), run.kind === 'scan_source' ? t('receipt.codexScan') : run.kind],
    [t('receipt.accepted'), run.counts.succeeded],
    [t('receipt.damaged'), run.counts.failed],
    [t('receipt.unknown'), run.counts.unknown],
    [t('receipt.missingAttachments'), run.counts.missing_attachments],
    [t('receipt.externalTransfer'), transfers.length === 0 ? t('common.none') : transfers.length],
  ];
  const errors = run.errors ?? [];
  return (
    <div className="receipt-body">
      <span className={`status-chip run-status status-${run.status}`}>{runStatusLabel(run.status)}</span>
      <dl className="receipt-figures">
        {rows.map(([label, value]) => (
          <div key={label} className="receipt-figure">
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {errors.length > 0 ? (
        <ReceiptErrors errors={errors} />
      ) : (
        <p className="receipt-no-errors">
          <Icon name="shield" />
          {t('receipt.noErrors')}
        </p>
      )}
      <code className="receipt-run-id">{run.processing_run_id}</code>
    </div>
  );
}

function ReceiptErrors({ errors }: { errors: StructuredError[] }) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(ERROR_PAGE);
  return (
    <section className="receipt-errors">
      <h3>{t('receipt.attention')}</h3>
      <ul>
        {errors.slice(0, shown).map((error, index) => {
          const reason = error.details?.sqlite_reason;
          return (
            <li key={index}>
              <strong>{error.code}</strong>
              <span>{errorTextForCode(error.code)}</span>
              {typeof reason === 'string' ? <code className="code-block">{reason}</code> : null}
            </li>
          );
        })}
      </ul>
      {shown < errors.length ? (
        <button type="button" className="text-button" onClick={() => setShown((n) => n + ERROR_PAGE)}>
          {t('common.next')}
        </button>
      ) : null}
    </section>
  );
}
