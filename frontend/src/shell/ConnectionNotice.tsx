// What the page shows instead of its pages once the application it was
// opened from no longer answers it: nothing below it could load, and an empty
// list there would read as an empty library.
import { useTranslation } from 'react-i18next';

import type { Disconnection } from '../api/connection';
import { Icon } from '../widgets/Icon';

interface ConnectionNoticeProps {
  state: Disconnection;
  // The first tries to reconnect failed: say too where a new start is found.
  newAddressHint: boolean;
  onRetry: () => void;
}

const TEXTS: Record<Disconnection, { title: string; description: string }> = {
  lost: { title: 'connection.lostTitle', description: 'connection.lostDescription' },
  replaced: { title: 'connection.replacedTitle', description: 'connection.replacedDescription' },
  tokenless: { title: 'connection.tokenlessTitle', description: 'connection.tokenlessDescription' },
};

export function ConnectionNotice({ state, newAddressHint, onRetry }: ConnectionNoticeProps) {
  const { t } = useTranslation();
  const texts = TEXTS[state];
  return (
    <div className="connection-notice">
      <Icon name="warning" size={28} />
      <div role="alert">
        <p className="empty-title">{t(texts.title)}</p>
        <p>{t(texts.description)}</p>
        {state === 'lost' && newAddressHint ? <p className="connection-hint">{t('connection.newAddressHint')}</p> : null}
      </div>
      {state === 'lost' ? (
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
