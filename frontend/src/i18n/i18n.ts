// The dictionaries behind every visible text, and the language the page
// speaks: the saved preference, or the system's language re-read while the
// application runs.
import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';

import { transport } from '../api/bridge';
import { systemLocale } from '../api/shellPlugins';
import type { UiLanguage } from '../api/types';
import { loadPreferences, updatePreferences } from '../preferences/preferences';
import { en } from './en';
import { zh } from './zh';

export type Language = 'zh-CN' | 'en';

export const i18n = i18next.createInstance();

export const dictionariesReady: Promise<unknown> = i18n.use(initReactI18next).init({
  resources: { 'zh-CN': { translation: zh }, en: { translation: en } },
  lng: 'zh-CN',
  fallbackLng: 'en',
  supportedLngs: ['zh-CN', 'en'],
  load: 'currentOnly',
  interpolation: { escapeValue: false },
  returnNull: false,
  returnEmptyString: false,
  initAsync: false,
});

// A text by its dotted key in the current language (English where the current
// dictionary lacks it, the key itself where both do). Placeholders are filled
// once: a value that holds "{{x}}" is not filled again.
export function text(key: string, values?: Record<string, unknown>): string {
  return i18n.t(key, values ?? {}) as string;
}

// Whether a dictionary holds a text (not a family) under the key.
export function hasText(key: string): boolean {
  for (const language of [i18n.language, 'en']) {
    if (typeof i18n.getResource(language, 'translation', key) === 'string') return true;
  }
  return false;
}

export function currentLanguage(): Language {
  return i18n.language === 'en' ? 'en' : 'zh-CN';
}

export function detectLanguage(locale: string | null | undefined): Language {
  if (!locale) return 'en';
  const tag = locale.replaceAll('_', '-').toLowerCase();
  if (tag === 'zh' || tag.startsWith('zh-cn') || tag.startsWith('zh-sg') || tag.startsWith('zh-hans')) return 'zh-CN';
  return 'en';
}

function browserLanguage(): string {
  if (typeof navigator === 'undefined') return '';
  return navigator.languages?.[0] ?? navigator.language ?? '';
}

// In the window the operating system's locale; in a browser tab (also the
// loopback bridge's, whose back end runs under another user's locale) the
// browser's own languages.
export async function readSystemLanguage(): Promise<Language> {
  if (transport() !== 'window') return detectLanguage(browserLanguage());
  try {
    const locale = await systemLocale();
    if (locale) return detectLanguage(locale);
  } catch {
    // fall through to the browser's language
  }
  return detectLanguage(browserLanguage());
}

let languagePreference: UiLanguage = 'system';
let detectedLanguage: Language = 'zh-CN';

export const getLanguagePreference = () => languagePreference;
export const getDetectedLanguage = () => detectedLanguage;

function applyLanguage(): void {
  const effective = languagePreference === 'system' ? detectedLanguage : languagePreference;
  if (i18n.language !== effective) void i18n.changeLanguage(effective);
  if (typeof document !== 'undefined') document.documentElement.lang = effective;
}

export async function initLanguage(): Promise<void> {
  await dictionariesReady;
  const [preference, detected] = await Promise.all([
    loadPreferences().then(
      (preferences) => preferences.language ?? 'system',
      () => 'system' as UiLanguage,
    ),
    readSystemLanguage(),
  ]);
  languagePreference = preference;
  detectedLanguage = detected;
  applyLanguage();
}

export async function setLanguagePreference(value: UiLanguage): Promise<void> {
  const previous = languagePreference;
  languagePreference = value;
  applyLanguage();
  try {
    await updatePreferences({ language: value });
  } catch (failure) {
    languagePreference = previous;
    applyLanguage();
    throw failure;
  }
}

export async function refreshSystemLanguage(): Promise<void> {
  if (languagePreference !== 'system') return;
  const detected = await readSystemLanguage();
  if (languagePreference === 'system' && detected !== detectedLanguage) {
    detectedLanguage = detected;
    applyLanguage();
  }
}

// For tests.
export function resetLanguageForTests(): void {
  languagePreference = 'system';
  detectedLanguage = 'zh-CN';
  void i18n.changeLanguage('zh-CN');
}
