import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';

import { prepareToDrawCards } from './MessageCard';

let prepared = false;

export function ViewerPlaceholder({ loading = false }: { loading?: boolean }) {
  const { t } = useTranslation();
  // Once, while the page has nothing else to do: when it is idle before a
  // conversation is chosen, else while one is read.
  useEffect(() => {
    if (prepared) return undefined;
    const prepare = () => {
      if (prepared) return;
      prepared = true;
      prepareToDrawCards();
    };
    if (!loading && typeof window.requestIdleCallback === 'function') {
      const idle = window.requestIdleCallback(prepare, { timeout: 2000 });
      return () => window.cancelIdleCallback(idle);
    }
    const timer = window.setTimeout(prepare, loading ? 0 : 500);
    return () => window.clearTimeout(timer);
  }, [loading]);
  return (
    <div className={['viewer-placeholder', loading ? 'is-loading' : null].filter(Boolean).join(' ')} aria-busy={loading}>
      <div className="placeholder-bars" aria-hidden="true">
        <span />
        <span />
        <span />
      </div>
      <p className="empty-title">{loading ? t('library.loadingTitle') : t('library.placeholderTitle')}</p>
      <p>{loading ? t('library.loadingDescription') : t('library.placeholderDescription')}</p>
    </div>
  );
}
