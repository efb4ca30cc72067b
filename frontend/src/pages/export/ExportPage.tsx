import { useTranslation } from 'react-i18next';

// The batch export page's place in the shell.
export function ExportPage() {
  const { t } = useTranslation();
  return (
    <section className="narrow-page export-page" aria-label={t('batchExport.title')}>
      <h1>{t('batchExport.title')}</h1>
    </section>
  );
}
