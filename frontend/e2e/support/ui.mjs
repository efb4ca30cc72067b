// Where things are on the page, found the way a person (or a screen reader)
// finds them: by role and accessible name in the English texts, by the
// transcript's own words, and by the message cards' element ids; and the few
// steps many tests take there.
import assert from 'node:assert/strict';

import { eventually, expectVisible, screenshot } from './app.mjs';

export const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** A button or link of the main navigation, by its exact name. */
export function navItem(page, name) {
  const nav = page.getByRole('navigation', { name: 'Main navigation' });
  return nav.getByRole('button', { name, exact: true }).or(nav.getByRole('link', { name, exact: true }));
}

/** A column or panel named for assistive technology. */
export const area = (page, name) => page.getByLabel(name, { exact: true }).and(page.locator(':not(input)'));

export const listColumn = (page) => area(page, 'Conversation list');
export const viewerColumn = (page) => area(page, 'Conversation viewer');

/** The list row of a conversation, by its title. */
export const row = (scope, title) => scope.getByRole('button', { name: new RegExp(escapeRegExp(title)) });

/** Opens the conversation from the list and answers the viewer column once it shows the title. */
export async function openConversation(page, title) {
  await row(listColumn(page), title).click();
  const viewer = viewerColumn(page);
  await expectVisible(viewer.getByRole('heading', { name: title, exact: true }));
  return viewer;
}

/**
 * The toggle of a multi-select control named `label`: the button itself may
 * carry the name, or a group around it.
 */
export function multiSelect(scope, label) {
  return scope
    .getByRole('button', { name: label, exact: true })
    .or(scope.getByRole('group', { name: label, exact: true }).getByRole('button'))
    .first();
}

/**
 * A check box of an open multi-select, by its label: an agent icon's name
 * may come before it and a count after it.
 */
export const option = (scope, label) =>
  scope.getByRole('checkbox', { name: new RegExp(`(^|\\s)${escapeRegExp(label)}(\\s+\\d+)?$`) });

/**
 * Ticks or unticks an option of an open multi-select from the keyboard (the
 * check box takes the focus and the space bar toggles it), then waits for it.
 */
export async function setOption(scope, label, checked) {
  const box = option(scope, label);
  if ((await box.isChecked()) !== checked) {
    await box.focus();
    await box.press(' ');
  }
  await box.page().waitForFunction(
    ([element, wanted]) => element.checked === wanted,
    [await box.elementHandle(), checked],
  );
}

/**
 * Ticks or unticks one display field in the choice within `scope` (the
 * viewer, the export page, the settings page) and closes the choices.
 */
export async function setDisplayField(page, scope, label, checked) {
  await multiSelect(scope, 'Display fields').click();
  await setOption(page, label, checked);
  await page.keyboard.press('Escape');
}

/**
 * What holds the focus after each press of `key`, as `name` tells it, from
 * before the first press until `last` (or more than `most` presses).
 */
export async function keyWalk(page, key, last, most, name) {
  const seen = [await name(page)];
  while (seen.at(-1) !== last && seen.length <= most) {
    await page.keyboard.press(key);
    seen.push(await name(page));
  }
  return seen;
}

/** What holds the focus, in words. */
export const focusedElement = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return '<body>';
    const name = element.getAttribute('aria-label') || element.textContent?.trim().slice(0, 40) || '';
    return `<${element.tagName.toLowerCase()}> ${name}`;
  });

/** The message card of a message id. */
export const messageCard = (scope, messageId) => scope.locator(`[id="message-${messageId}"]`);

export const searchInput = (page) =>
  page
    .getByRole('searchbox', { name: 'Search conversation history', exact: true })
    .or(page.getByRole('textbox', { name: 'Search conversation history', exact: true }));

/** The search page's result list (the list column of its split view). */
export const searchList = (page) => area(page, 'Search conversation history');

/**
 * The search highlight's ranges in the viewer, as text, with whether each
 * lies in the visible part of the viewer column below its sticky header.
 */
export const hitMarks = (page) =>
  page.evaluate(() => {
    const marks = CSS.highlights.get('search-hit');
    if (!marks) return [];
    return [...marks].map((range) => {
      const column = range.startContainer.parentElement.closest('.split-viewer');
      const box = column.getBoundingClientRect();
      const header = column.querySelector('.viewer-header').getBoundingClientRect();
      const at = range.getBoundingClientRect();
      return { text: range.toString(), inSight: at.top >= header.bottom && at.bottom <= box.bottom && at.height > 0 };
    });
  });

/** The document element's language and theme, as the page set them. */
export const rootState = (page) =>
  page.evaluate(() => ({ lang: document.documentElement.lang, theme: document.documentElement.dataset.theme }));

/** Screenshots of the page as it stands, in the light theme and in the dark one (`name` and the theme). */
export async function inBothThemes(page, name) {
  for (const theme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: theme });
    await eventually(async () => assert.equal((await rootState(page)).theme, theme));
    await screenshot(page, `${name}-${theme}`);
  }
}
