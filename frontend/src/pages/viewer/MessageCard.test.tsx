import { act, render, screen, waitFor } from '@testing-library/react';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import type { Message } from '../../api/types';
import { dictionariesReady, i18n } from '../../i18n/i18n';
import { MessageCard } from './MessageCard';

beforeAll(async () => {
  await dictionariesReady;
});
afterAll(async () => {
  await i18n.changeLanguage('en');
});

const answer = (text: string): Message => ({
  message_id: 'm1',
  role: 'assistant',
  branch_id: null,
  created_at: null,
  content: [{ type: 'text', text }],
  evidence: [],
});

function drawCard(message: Message) {
  return render(
    <MessageCard
      message={message}
      prefix="v1-m1-"
      highlighted={false}
      expanded={false}
      showEvidence={false}
      exportRunning={null}
      exportSaved={null}
      onToggleExpanded={() => {}}
      onExport={() => {}}
    />,
  ).container;
}

describe('a card in the page language', () => {
  it('names the footnotes and their back links in Chinese, and again in English after a change', async () => {
    await i18n.changeLanguage('zh-CN');
    const card = drawCard(answer('See the note.[^n]\n\n[^n]: The note.'));
    const heading = await waitFor(() => {
      const found = card.querySelector('[data-footnotes] h2, section.footnotes h2');
      expect(found).not.toBeNull();
      return found!;
    });
    expect(heading.textContent).toBe('脚注');
    expect(card.querySelector('a[data-footnote-backref]')?.getAttribute('aria-label')).toBe('返回引用 1');

    await act(async () => {
      await i18n.changeLanguage('en');
    });
    await waitFor(() => expect(card.querySelector('section.footnotes h2')?.textContent).toBe('Footnotes'));
    expect(card.querySelector('a[data-footnote-backref]')?.getAttribute('aria-label')).toBe('Back to reference 1');
    expect(screen.getByText('The note.')).not.toBeNull();
  });
});
