import { useTranslation } from 'react-i18next';

export function ViewerPlaceholder({ loading = false }: { loading?: boolean }) {
  const { t } = useTranslation();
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
