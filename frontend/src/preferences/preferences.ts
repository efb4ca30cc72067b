// The page's one copy of the interface preferences. Every page reads and
// changes them here; updates go to the back end one at a time, in call order.
import { isDesktop } from '../api/bridge';
import { getUiPreferences, updateUiPreferences } from '../api/commands';
import type { UiPreferences } from '../api/types';

export const DEFAULT_DISPLAY_FIELDS: readonly string[] = Object.freeze(['user', 'assistant']);

export const DEFAULT_PREFERENCES: Readonly<UiPreferences> = Object.freeze({
  language: 'system',
  theme: 'system',
  display_fields: [...DEFAULT_DISPLAY_FIELDS],
  sidebar_recent_mode: 'agents_and_directories',
  sidebar_recent_limit: 3,
});

export type PreferencePatch = Partial<UiPreferences>;

let preferenceCache: UiPreferences | null = null;
// How many updates were saved: a read answered after one that began before
// it holds the record as it was, older than the cache.
let preferenceSaves = 0;
let preferenceChain: Promise<unknown> = Promise.resolve();
let screenValues: () => PreferencePatch = () => ({});

function copyOf(preferences: Readonly<UiPreferences>): UiPreferences {
  return { ...preferences, display_fields: [...preferences.display_fields] };
}

// What the screen shows, for an update made while the stored record cannot be
// read: the update then saves the defaults with the screen's values and the
// patch laid over them, so the user can repair a damaged setting from the page.
export function setScreenPreferences(read: () => PreferencePatch): void {
  screenValues = read;
}

export async function loadPreferences(): Promise<UiPreferences> {
  if (preferenceCache) return preferenceCache;
  if (!isDesktop()) {
    preferenceCache = copyOf(DEFAULT_PREFERENCES);
    return preferenceCache;
  }
  const saves = preferenceSaves;
  const loaded = await getUiPreferences();
  if (preferenceCache && saves !== preferenceSaves) return preferenceCache;
  preferenceCache = loaded;
  return loaded;
}

export function updatePreferences(patch: PreferencePatch): Promise<UiPreferences> {
  const step = preferenceChain.then(async () => {
    let base: UiPreferences;
    try {
      base = await loadPreferences();
    } catch {
      base = { ...copyOf(DEFAULT_PREFERENCES), ...screenValues() };
    }
    const next: UiPreferences = { ...base, ...patch };
    if (isDesktop()) await updateUiPreferences(next);
    preferenceCache = next;
    preferenceSaves += 1;
    return next;
  });
  preferenceChain = step.then(
    () => undefined,
    () => undefined,
  );
  return step;
}

// For tests: forget the cache and the queue.
export function resetPreferencesForTests(): void {
  preferenceCache = null;
  preferenceSaves = 0;
  preferenceChain = Promise.resolve();
  screenValues = () => ({});
}
