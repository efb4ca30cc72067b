import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { BusyButton } from './BusyButton';

afterEach(cleanup);

// A button whose work answers when the test says, and how often it began.
function drawButton() {
  const presses: Array<{ resolve: () => void; reject: () => void }> = [];
  const view = render(
    <>
      <BusyButton
        onClick={() =>
          new Promise<void>((resolve, reject) => {
            presses.push({ resolve, reject });
          })
        }
      >
        Work
      </BusyButton>
      <button type="button">Elsewhere</button>
    </>,
  );
  const button = view.getByRole('button', { name: 'Work' }) as HTMLButtonElement;
  return { view, button, presses };
}

const answered = () => act(async () => {});

describe('a busy button', () => {
  it.each([
    ['answers', 'resolve'],
    ['fails', 'reject'],
  ] as const)('rests, keeping the focus, from the press until its work %s', async (_name, end) => {
    const { view, button, presses } = drawButton();
    button.focus();
    fireEvent.click(button);
    expect(presses).toHaveLength(1);
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(button.disabled).toBe(false);
    expect(document.activeElement).toBe(button);
    // Away with Tab and back while it works: still resting.
    view.getByRole('button', { name: 'Elsewhere' }).focus();
    button.focus();
    fireEvent.click(button);
    expect(presses).toHaveLength(1);

    presses[0]![end]();
    await answered();
    expect(button.getAttribute('aria-disabled')).toBeNull();
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    expect(presses).toHaveLength(2);
  });

  // A keydown the button lets through goes on to the browser's click (Enter)
  // or, for Space, to the click when the key is let go.
  it.each([
    ['a first Enter', 'Enter', false, true],
    ['a repeated Enter', 'Enter', true, false],
    ['a first Space', ' ', false, true],
    ['a repeated Space', ' ', true, false],
    ['a repeated arrow key', 'ArrowDown', true, true],
  ] as const)('drops only the repeats of Enter and Space: %s', (_name, key, repeat, through) => {
    const { button } = drawButton();
    button.focus();
    expect(fireEvent.keyDown(button, { key, repeat })).toBe(through);
  });

  it('keeps the resting state that its page gives it', () => {
    const presses: number[] = [];
    const view = render(
      <BusyButton busy onClick={() => presses.push(1)}>
        Work
      </BusyButton>,
    );
    const button = view.getByRole('button', { name: 'Work' });
    fireEvent.click(button);
    expect(presses).toHaveLength(0);
    expect(button.getAttribute('aria-disabled')).toBe('true');
  });
});
