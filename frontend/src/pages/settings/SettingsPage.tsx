// The interface preferences, each handed to the shell, which shows the change at
// once, saves it and puts the old value back when saving fails.
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import type { SidebarRecentMode, UiLanguage, UiTheme } from '../../api/types';
import type { Language } from '../../i18n/i18n';
import { DisplayFieldSelect } from '../viewer/DisplayFieldSelect';

interface SettingsPageProps {
  language: UiLanguage;
  detectedLanguage: Language;
  theme: UiTheme;
  displayFields: string[];
  recentMode: SidebarRecentMode;
  recentLimit: number;
  onLanguageChange: (value: UiLanguage) => void;
  onThemeChange: (value: UiTheme) => void;
  onDisplayFieldsChange: (fields: string[]) => void;
  onRecentModeChange: (value: SidebarRecentMode) => void;
  onRecentLimitChange: (value: number) => void;
  // The updates card, when there is one.
  updates?: ReactNode;
}

function Row(props: { title: string; description: string; children: ReactNode; dimmed?: boolean }) {
  return (
    <div className={['settings-row', props.dimmed ? 'is-dimmed' : null].filter(Boolean).join(' ')}>
      <div className="settings-copy">
        <h2>{props.title}</h2>
        <p>{props.description}</p>
      </div>
      <div className="settings-control">{props.children}</div>
    </div>
  );
}

const RECENT_MODES: ReadonlyArray<[SidebarRecentMode, string]> = [
  ['agents_and_directories', 'settings.sidebarRecentModeAgentsAndDirectories'],
  ['agents', 'settings.sidebarRecentModeAgents'],
  ['directories', 'settings.sidebarRecentModeDirectories'],
  ['none', 'settings.sidebarRecentModeNone'],
];

export function SettingsPage(props: SettingsPageProps) {
  const { t } = useTranslation();
  const detected = props.detectedLanguage === 'zh-CN' ? t('settings.zhCN') : t('settings.en');
  const recentOff = props.recentMode === 'none';
  return (
    <section className="narrow-page settings-page" aria-label={t('settings.title')}>
      <h1>{t('settings.title')}</h1>
      <p className="page-description">{t('settings.description')}</p>
      <div className="settings-card">
        <Row title={t('settings.language')} description={t('settings.languageDescription')}>
          <select
            id="language-select"
            aria-label={t('settings.language')}
            value={props.language}
            onChange={(event) => props.onLanguageChange(event.target.value as UiLanguage)}
          >
            <option value="system">{t('settings.systemWithDetected', { language: detected })}</option>
            <option value="zh-CN">{t('settings.zhCN')}</option>
            <option value="en">{t('settings.en')}</option>
          </select>
        </Row>
        <Row title={t('settings.appearance')} description={t('settings.appearanceDescription')}>
          <select
            id="theme-select"
            aria-label={t('settings.appearance')}
            value={props.theme}
            onChange={(event) => props.onThemeChange(event.target.value as UiTheme)}
          >
            <option value="system">{t('settings.themeSystem')}</option>
            <option value="light">{t('settings.themeLight')}</option>
            <option value="dark">{t('settings.themeDark')}</option>
          </select>
        </Row>
        <Row title={t('settings.displayFields')} description={t('settings.displayFieldsDescription')}>
          <DisplayFieldSelect
            selected={props.displayFields}
            onChange={props.onDisplayFieldsChange}
          />
        </Row>
        <Row title={t('settings.sidebarRecentMode')} description={t('settings.sidebarRecentModeDescription')}>
          <select
            id="sidebar-recent-mode-select"
            aria-label={t('settings.sidebarRecentMode')}
            value={props.recentMode}
            onChange={(event) => props.onRecentModeChange(event.target.value as SidebarRecentMode)}
          >
            {RECENT_MODES.map(([value, key]) => (
              <option key={value} value={value}>
                {t(key)}
              </option>
            ))}
          </select>
        </Row>
        <Row
          title={t('settings.sidebarRecentLimit')}
          description={t('settings.sidebarRecentLimitDescription')}
          dimmed={recentOff}
        >
          <select
            id="sidebar-recent-limit-select"
            aria-label={t('settings.sidebarRecentLimit')}
            value={props.recentLimit}
            disabled={recentOff}
            onChange={(event) => props.onRecentLimitChange(Number(event.target.value))}
          >
            {[1, 2, 3, 4, 5, 6].map((limit) => (
              <option key={limit} value={limit}>
                {limit}
              </option>
            ))}
          </select>
        </Row>
      </div>
      {props.updates}
    </section>
  );
}
