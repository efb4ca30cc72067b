// What the page shows instead of its pages once the application it was
// opened from no longer answers it: nothing below it could load, and an empty
// list there would read as an empty library.
import { useTranslation } from 'react-i18next';

import type { ConnectionState } from '../api/connection';
import { Icon } from '../widgets/Icon';

export function ConnectionNotice({ state, onRetry }: { state: Exclude<ConnectionState, 'connected'>; onRetry: () => void }) {
  const { t } = useTranslation();
  const lost = state === 'lost';
  return (
    <div className="connection-notice">
      <Icon name="warning" size={28} />
      <div role="alert">
        <p className="empty-title">{lost ? t('connection.lostTitle') : t('connection.replacedTitle')}</p>
        <p>{lost ? t('connection.lostDescription') : t('connection.replacedDescription')}</p>
      </div>
      {lost ? (
        <>
          <p className="connection-retrying">{t('connection.retrying')}</p>
          <button type="button" className="secondary-button" onClick={onRetry}>
            {t('connection.retry')}
          </button>
        </>
      ) : null}
    </div>
  );
}
