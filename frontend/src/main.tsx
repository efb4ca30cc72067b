import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';

import { i18n, initLanguage } from './i18n/i18n';
import { initTheme } from './i18n/theme';
import { AppShell } from './shell/AppShell';
import './styles/app.css';

const root = document.getElementById('root');
if (!root) throw new Error('Application root element was not found');

const theme = initTheme();
Promise.all([initLanguage(), theme]).finally(() => {
  createRoot(root).render(
    <StrictMode>
      <I18nextProvider i18n={i18n}>
        <AppShell />
      </I18nextProvider>
    </StrictMode>,
  );
});
