// The top bar's mark of a downloaded update, until it is installed or put off.
import { useTranslation } from 'react-i18next';

import { BusyButton } from '../../widgets/BusyButton';
import { Icon } from '../../widgets/Icon';
import type { UpdateController } from './useUpdateController';

export function UpdateBadge({ controller }: { controller: UpdateController }) {
  const { t } = useTranslation();
  const { snapshot, postponed, busy, error } = controller;
  if (!snapshot || snapshot.phase !== 'downloaded' || postponed || snapshot.installation_method !== 'built_in') {
    return null;
  }
  const label = error ?? t('updates.ready', { version: snapshot.update?.version ?? '' });
  return (
    <div className={['update-badge', error ? 'is-alert' : null].filter(Boolean).join(' ')} role="status" title={label}>
      <span className="update-dot" aria-hidden="true" />
      <span className="update-badge-text">{label}</span>
      <BusyButton className="text-button" busy={busy} onClick={controller.requestInstall}>
        {t('updates.install')}
      </BusyButton>
      <button
        type="button"
        className="icon-button"
        aria-label={t('updates.later')}
        title={t('updates.later')}
        onClick={controller.postpone}
      >
        <Icon name="x" size={16} />
      </button>
    </div>
  );
}
