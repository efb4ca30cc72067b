// The settings page's updates card.
import { useTranslation } from 'react-i18next';

import { errorTextForCode } from '../../i18n/errors';
import { currentLanguage } from '../../i18n/i18n';
import { formatBytes } from '../../format/formatters';
import { BusyButton } from '../../widgets/BusyButton';
import { ProgressBar } from '../../widgets/ProgressBar';
import { downloadPercent, lastCheckedWhen, releaseNotes } from './updateState';
import type { UpdateController } from './useUpdateController';

// The fill of a download whose total is not known.
const UNKNOWN_TOTAL_FILL = 35;

export function UpdateCard({ controller }: { controller: UpdateController }) {
  const { t } = useTranslation();
  const { snapshot, busy, postponed, error, checking } = controller;
  if (!snapshot) return null;

  if (snapshot.installation_method === 'unavailable') {
    return (
      <div className="settings-card update-card">
        <div className="update-copy">
          <h2>{t('settings.updates')}</h2>
          <p>{t('settings.updatesUnsupportedDescription')}</p>
        </div>
        <div className="update-controls">
          <BusyButton className="secondary-button" onClick={controller.openDownloadPage}>
            {t('settings.updatesGoToDownload')}
          </BusyButton>
        </div>
      </div>
    );
  }

  const phase = snapshot.phase;
  const update = snapshot.update;
  const notes = releaseNotes(snapshot, currentLanguage());
  const percent = downloadPercent(snapshot);
  const progress = snapshot.download_progress;
  const builtIn = snapshot.installation_method === 'built_in';
  const lineError = error ?? (snapshot.error_code ? errorTextForCode(snapshot.error_code) : null);

  return (
    <div className="settings-card update-card">
      <div className="update-copy">
        <h2>{t('settings.updates')}</h2>
        <p>{t('settings.updatesDescription')}</p>
        <p className="update-version">{t('settings.updatesCurrentVersion', { version: snapshot.current_version })}</p>
        {snapshot.checked_at_ms ? (
          <p className="update-checked">
            {t('settings.updatesLastChecked', { when: lastCheckedWhen(snapshot.checked_at_ms, currentLanguage()) })}
          </p>
        ) : null}
        {notes ? (
          <div className="update-notes" role="region" aria-label={t('settings.updatesNotes')} tabIndex={0}>
            {notes}
          </div>
        ) : null}
      </div>
      <div className="update-controls">
        {(phase === 'available' || phase === 'downloading') && update ? (
          <p className="update-available">
            {t('settings.updatesNewVersion', { version: update.version })}
            {update.size && update.size > 0 ? ` · ${formatBytes(update.size)}` : ''}
          </p>
        ) : null}
        {phase === 'downloading' && progress ? (
          <div className="update-progress">
            <ProgressBar
              value={percent ?? UNKNOWN_TOTAL_FILL}
              announce={percent !== null}
              label={t('settings.updatesDownloading')}
            />
            <span>
              {formatBytes(progress.downloaded_bytes)}
              {progress.total_bytes ? ` / ${formatBytes(progress.total_bytes)}` : ''}
            </span>
          </div>
        ) : null}
        {phase === 'idle' && snapshot.up_to_date ? <p>{t('settings.updatesUpToDate')}</p> : null}
        {phase === 'downloaded' ? <p>{postponed ? t('settings.updatesPostponed') : t('settings.updatesReady')}</p> : null}
        {lineError ? (
          <p className="inline-error" role="alert">
            {lineError}
          </p>
        ) : null}
        <div className="update-buttons">
          <BusyButton
            className="secondary-button"
            busy={busy || checking || phase === 'downloaded'}
            onClick={controller.check}
          >
            {phase === 'checking' || checking ? t('settings.updatesChecking') : t('settings.updatesCheck')}
          </BusyButton>
          {phase === 'available' || phase === 'downloading' ? (
            builtIn ? (
              <BusyButton className="primary-button" busy={busy} onClick={controller.download}>
                {phase === 'downloading' ? t('settings.updatesDownloading') : t('settings.updatesDownload')}
              </BusyButton>
            ) : (
              <BusyButton className="primary-button" onClick={controller.openDownloadPage}>
                {t('settings.updatesGoToDownload')}
              </BusyButton>
            )
          ) : null}
          {phase === 'downloaded' ? (
            <>
              <BusyButton
                className={postponed ? 'secondary-button' : 'primary-button'}
                busy={busy}
                onClick={controller.install}
              >
                {t('settings.updatesInstall')}
              </BusyButton>
              {postponed ? null : (
                <BusyButton className="text-button" onClick={controller.postpone}>
                  {t('settings.updatesInstallLater')}
                </BusyButton>
              )}
            </>
          ) : null}
        </div>
      </div>
    </div>
  );
}
