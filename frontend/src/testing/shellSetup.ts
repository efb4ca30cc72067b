// What every test of the whole shell needs around it: the English
// dictionaries loaded first, and after each test the page taken down, the
// fake bridge removed and the connection counted as answering again.
import { cleanup } from '@testing-library/react';
import { afterEach, beforeAll } from 'vitest';

import { connectionMonitor } from '../api/bridge';
import { dictionariesReady, i18n } from '../i18n/i18n';
import { removeFakeBridge } from './fakeBridge';

export function setUpShellTests(alsoBeforeAll?: () => void) {
  beforeAll(async () => {
    await dictionariesReady;
    await i18n.changeLanguage('en');
    alsoBeforeAll?.();
  });
  afterEach(() => {
    cleanup();
    removeFakeBridge();
    connectionMonitor().answered();
  });
}
