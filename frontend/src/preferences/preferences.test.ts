import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { UiPreferences } from '../api/types';
import { installFakeBridge, removeFakeBridge } from '../testing/fakeBridge';
import {
  DEFAULT_PREFERENCES,
  loadPreferences,
  resetPreferencesForTests,
  setScreenPreferences,
  updatePreferences,
} from './preferences';

const stored: UiPreferences = {
  language: 'en',
  theme: 'light',
  display_fields: ['user'],
  sidebar_recent_mode: 'agents',
  sidebar_recent_limit: 4,
};

beforeEach(resetPreferencesForTests);
afterEach(removeFakeBridge);

function savedRecords(calls: Array<{ command: string; args: unknown }>) {
  return calls
    .filter((call) => call.command === 'update_ui_preferences')
    .map((call) => (call.args as { preferences: UiPreferences }).preferences);
}

describe('the preference chain', () => {
  it('sends two quick updates one after the other, the second holding both changes', async () => {
    const { calls } = installFakeBridge({ get_ui_preferences: () => ({ ...stored }), update_ui_preferences: () => null });
    const first = updatePreferences({ theme: 'dark' });
    const second = updatePreferences({ language: 'zh-CN' });
    await Promise.all([first, second]);
    expect(savedRecords(calls)).toEqual([
      { ...stored, theme: 'dark' },
      { ...stored, theme: 'dark', language: 'zh-CN' },
    ]);
    expect(await loadPreferences()).toEqual({ ...stored, theme: 'dark', language: 'zh-CN' });
  });

  it('runs the next update after a failed one, on the record as it was before the failure', async () => {
    let fail = true;
    const { calls } = installFakeBridge({
      get_ui_preferences: () => ({ ...stored }),
      update_ui_preferences: () => {
        if (fail) {
          fail = false;
          throw { code: 'storage.ui_preferences_save_failed' };
        }
        return null;
      },
    });
    const failed = updatePreferences({ theme: 'dark' });
    const next = updatePreferences({ sidebar_recent_limit: 2 });
    await expect(failed).rejects.toEqual({ code: 'storage.ui_preferences_save_failed' });
    await expect(next).resolves.toEqual({ ...stored, sidebar_recent_limit: 2 });
    expect(savedRecords(calls).at(-1)).toEqual({ ...stored, sidebar_recent_limit: 2 });
  });

  it('keeps an update saved while an earlier read was on its way, and the next update builds on it', async () => {
    let reads = 0;
    let answerEarlyRead = () => {};
    const { calls } = installFakeBridge({
      get_ui_preferences: () => {
        reads += 1;
        if (reads > 1) return { ...stored };
        return new Promise((resolve) => (answerEarlyRead = () => resolve({ ...stored })));
      },
      update_ui_preferences: () => null,
    });
    // The read of the page's start, answered after the update's own read and save.
    const early = loadPreferences();
    await updatePreferences({ theme: 'dark' });
    answerEarlyRead();
    await expect(early).resolves.toEqual({ ...stored, theme: 'dark' });
    await updatePreferences({ language: 'zh-CN' });
    expect(savedRecords(calls).at(-1)).toEqual({ ...stored, theme: 'dark', language: 'zh-CN' });
  });

  it('asks the back end again while the cache is empty', async () => {
    let answers = 0;
    installFakeBridge({
      get_ui_preferences: () => {
        answers += 1;
        if (answers === 1) throw { code: 'storage.settings_read_failed' };
        return { ...stored };
      },
    });
    await expect(loadPreferences()).rejects.toBeTruthy();
    await expect(loadPreferences()).resolves.toEqual(stored);
    await loadPreferences();
    expect(answers).toBe(2);
  });

  it('repairs a record that cannot be read: the defaults, the screen and the patch are saved whole', async () => {
    const { calls } = installFakeBridge({
      get_ui_preferences: () => {
        throw { code: 'storage.ui_preferences_json_invalid' };
      },
      update_ui_preferences: () => null,
    });
    setScreenPreferences(() => ({ theme: 'dark', display_fields: ['user', 'tool_call'] }));
    await updatePreferences({ language: 'en' });
    expect(savedRecords(calls)).toEqual([
      { ...DEFAULT_PREFERENCES, theme: 'dark', display_fields: ['user', 'tool_call'], language: 'en' },
    ]);
    // Saved: later updates build on it without reading again.
    await updatePreferences({ theme: 'light' });
    expect(savedRecords(calls).at(-1)!.language).toBe('en');
  });

  it('keeps everything in the page outside the desktop', async () => {
    const { calls } = installFakeBridge({}, false);
    expect(await loadPreferences()).toEqual(DEFAULT_PREFERENCES);
    expect(await updatePreferences({ theme: 'dark' })).toEqual({ ...DEFAULT_PREFERENCES, theme: 'dark' });
    expect(calls).toHaveLength(0);
  });
});
