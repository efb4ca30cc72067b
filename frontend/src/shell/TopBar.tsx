import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { Icon } from '../widgets/Icon';

interface TopBarProps {
  receiptEnabled: boolean;
  onReceipt: () => void;
  // The update badge, when there is one to show.
  badge?: ReactNode;
}

export function TopBar({ receiptEnabled, onReceipt, badge }: TopBarProps) {
  const { t } = useTranslation();
  return (
    <header className="top-bar">
      {badge}
      <button
        type="button"
        className="receipt-button"
        disabled={!receiptEnabled}
        onClick={onReceipt}
        aria-label={t('receipt.button')}
        title={t('receipt.button')}
      >
        <Icon name="receipt" />
        <span className="receipt-button-text">{t('receipt.button')}</span>
      </button>
    </header>
  );
}
