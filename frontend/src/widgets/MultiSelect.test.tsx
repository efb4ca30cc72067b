import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { dictionariesReady, i18n } from '../i18n/i18n';
import { MultiSelect } from './MultiSelect';

beforeAll(async () => {
  await dictionariesReady;
  await i18n.changeLanguage('en');
});

afterEach(cleanup);

function Filters() {
  const [selected, setSelected] = useState<string[]>([]);
  return (
    <div>
      <MultiSelect
        label="Filter by source"
        all="All sources"
        many={(count) => `${count} sources`}
        options={[
          { value: 'codex', label: 'Codex', count: 2 },
          { value: 'claude_code', label: 'Claude Code', count: 1 },
        ]}
        selected={selected}
        onChange={setSelected}
      />
      <button type="button">After</button>
    </div>
  );
}

function openChoices() {
  const view = render(<Filters />);
  // The group carries the label; its toggle reads what is chosen.
  const toggle = view.getByRole('button', { name: 'All sources' });
  expect(view.getByRole('group', { name: 'Filter by source' }).contains(toggle)).toBe(true);
  fireEvent.click(toggle);
  const box = view.getByRole('checkbox', { name: /Codex/ });
  box.focus();
  return { view, toggle, box };
}

describe('the choices of a multi-select', () => {
  it('close on Escape and give the focus back to their button', () => {
    const { view, toggle, box } = openChoices();
    act(() => {
      fireEvent.keyDown(box, { key: 'Escape' });
    });
    expect(view.container.querySelector('.multi-select-popover')).toBeNull();
    expect(document.activeElement).toBe(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
  });

  it('close when the focus leaves them, and stay open while it moves inside', () => {
    const { view, box } = openChoices();
    const other = view.getByRole('checkbox', { name: /Claude Code/ });
    act(() => {
      fireEvent.blur(box, { relatedTarget: other });
    });
    expect(view.container.querySelector('.multi-select-popover')).not.toBeNull();
    const after = view.getByRole('button', { name: 'After' });
    act(() => {
      fireEvent.blur(other, { relatedTarget: after });
    });
    expect(view.container.querySelector('.multi-select-popover')).toBeNull();
  });
});
