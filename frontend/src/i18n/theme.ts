// The colour theme: the saved choice, or the system's light or dark look.
import type { UiTheme } from '../api/types';
import { loadPreferences, updatePreferences } from '../preferences/preferences';

export type ResolvedTheme = 'light' | 'dark';

let themePreference: UiTheme = 'system';
let systemQuery: MediaQueryList | null = null;
let listening = false;

export const getThemePreference = () => themePreference;

function darkQuery(): MediaQueryList | null {
  if (systemQuery) return systemQuery;
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return null;
  systemQuery = window.matchMedia('(prefers-color-scheme: dark)');
  return systemQuery;
}

export function resolveTheme(preference: UiTheme, systemIsDark: boolean): ResolvedTheme {
  if (preference === 'system') return systemIsDark ? 'dark' : 'light';
  return preference;
}

function applyTheme(): void {
  const resolved = resolveTheme(themePreference, darkQuery()?.matches ?? false);
  const root = document.documentElement;
  root.dataset.theme = resolved;
  root.style.colorScheme = resolved;
}

export async function initTheme(): Promise<void> {
  applyTheme();
  try {
    const preferences = await loadPreferences();
    themePreference = preferences.theme ?? 'system';
  } catch {
    themePreference = 'system';
  }
  applyTheme();
  const query = darkQuery();
  if (query && !listening) {
    listening = true;
    query.addEventListener('change', () => {
      if (themePreference === 'system') applyTheme();
    });
  }
}

export async function setTheme(value: UiTheme): Promise<void> {
  const previous = themePreference;
  themePreference = value;
  applyTheme();
  try {
    await updatePreferences({ theme: value });
  } catch (failure) {
    themePreference = previous;
    applyTheme();
    throw failure;
  }
}
