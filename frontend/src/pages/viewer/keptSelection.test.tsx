import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';

import { renderMarkdown } from './MarkdownView';
import { drawKeepingSelection } from './keptSelection';

// A piece of a long text still shown as its text, after the pieces before it.
const BEFORE = 'Text of the pieces before.\n';
const TEXT = 'The *archive* moves to [the layout](https://example.com/); the word **quarkwinkel** ends it.';
const source = { text: TEXT, start: BEFORE.length, end: BEFORE.length + TEXT.length, lead: 0 };

function piece() {
  const element = document.createElement('div');
  element.className = 'markdown-piece markdown-pending';
  element.textContent = TEXT;
  document.body.append(element);
  return element;
}

// Draws the piece as Markdown, as its turn does.
const drawMarkdown = (element: HTMLElement) => () => {
  element.className = 'markdown-piece markdown-content';
  element.replaceChildren();
  flushSync(() => createRoot(element).render(renderMarkdown({}, TEXT, 'p-', undefined, true)));
};

// (jsdom lays nothing out, and its ranges have no boxes.)
beforeAll(() => {
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
});

afterEach(() => {
  document.getSelection()?.removeAllRanges();
  document.body.replaceChildren();
});

describe('drawKeepingSelection', () => {
  it.each([
    { case: 'a word found in the text', word: 'quarkwinkel', backward: false },
    { case: 'a selection made backwards across marks and a link', word: 'archive* moves to [the layout', backward: true },
  ])('keeps $case selected once its piece is drawn', ({ word, backward }) => {
    const element = piece();
    const text = element.firstChild!;
    const at = TEXT.indexOf(word);
    const selection = document.getSelection()!;
    if (backward) selection.setBaseAndExtent(text, at + word.length, text, at);
    else selection.setBaseAndExtent(text, at, text, at + word.length);
    drawKeepingSelection(element, source, drawMarkdown(element));
    expect(element.querySelector('strong')?.textContent).toBe('quarkwinkel');
    expect(selection.toString()).toBe(word.replace(/[*[]/g, ''));
    // Made backwards, it still ends where it was begun: a range from its
    // anchor to its focus then collapses.
    const range = document.createRange();
    range.setStart(selection.anchorNode!, selection.anchorOffset);
    range.setEnd(selection.focusNode!, selection.focusOffset);
    expect(range.collapsed).toBe(backward);
  });

  it('leaves a selection elsewhere as it is', () => {
    const other = document.createElement('p');
    other.textContent = 'elsewhere';
    document.body.append(other);
    const element = piece();
    document.getSelection()!.selectAllChildren(other);
    drawKeepingSelection(element, source, drawMarkdown(element));
    expect(document.getSelection()!.toString()).toBe('elsewhere');
  });
});
