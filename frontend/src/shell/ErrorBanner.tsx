import { useTranslation } from 'react-i18next';

import { Icon } from '../widgets/Icon';

export function ErrorBanner({ message, onClose }: { message: string; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="error-banner" role="alert">
      <Icon name="warning" />
      <span className="error-banner-text">{message}</span>
      <button type="button" className="text-button" onClick={onClose}>
        {t('common.close')}
      </button>
    </div>
  );
}
