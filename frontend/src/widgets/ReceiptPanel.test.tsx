import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { dictionariesReady, i18n } from '../i18n/i18n';
import { ReceiptPanel } from './ReceiptPanel';

beforeAll(async () => {
  await dictionariesReady;
  await i18n.changeLanguage('en');
});

afterEach(cleanup);

function Page() {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <button type="button">Before</button>
      <button type="button" onClick={() => setOpen(true)}>
        Open receipt
      </button>
      {open ? <ReceiptPanel run={null} onClose={() => setOpen(false)} /> : null}
    </div>
  );
}

function openPanel() {
  const view = render(<Page />);
  const opener = view.getByRole('button', { name: 'Open receipt' });
  opener.focus();
  fireEvent.click(opener);
  return { view, opener };
}

describe('the receipt panel is a modal dialog', () => {
  it('takes the focus when it opens and keeps Tab inside', () => {
    const { view } = openPanel();
    const dialog = view.getByRole('dialog', { name: 'Processing receipt' });
    const close = view.getByRole('button', { name: 'Close processing receipt' });
    expect(document.activeElement).toBe(close);
    // Its one control: Tab and Shift+Tab stay on it.
    for (const shiftKey of [false, true]) {
      const event = fireEvent.keyDown(close, { key: 'Tab', shiftKey });
      expect(event).toBe(false);
      expect(document.activeElement).toBe(close);
    }
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    // A dialog role on an element that allows it, and no second banner.
    expect(dialog.tagName).toBe('DIV');
    expect(dialog.querySelector('header')).toBeNull();
  });

  it.each([
    ['Escape', (close: HTMLElement) => fireEvent.keyDown(close, { key: 'Escape' })],
    ['Escape after a click on its text', () => fireEvent.keyDown(document.body, { key: 'Escape' })],
    ['its close button', (close: HTMLElement) => fireEvent.click(close)],
  ])('closes with %s and gives the focus back to the button that opened it', (_name, closeIt) => {
    const { view, opener } = openPanel();
    act(() => {
      closeIt(view.getByRole('button', { name: 'Close processing receipt' }));
    });
    expect(view.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
