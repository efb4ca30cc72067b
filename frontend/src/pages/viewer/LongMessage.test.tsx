import { render, waitFor } from '@testing-library/react';
import { beforeAll, describe, expect, it } from 'vitest';

import type { Message } from '../../api/types';
import { dictionariesReady } from '../../i18n/i18n';
import { MessageCard } from './MessageCard';

beforeAll(async () => {
  await dictionariesReady;
});

const prompt = (text: string): Message => ({
  message_id: 'm1',
  role: 'user',
  branch_id: null,
  created_at: null,
  content: [{ type: 'text', text }],
  evidence: [],
});

const quote = (text: string): Message => ({ ...prompt(''), content: [{ type: 'quoted_content', text }] });

function drawExpanded(text: string, expanded = true, message = prompt(text)) {
  return render(
    <MessageCard
      message={message}
      prefix="v1-m1-"
      highlighted={false}
      expanded={expanded}
      showEvidence={false}
      exportRunning={null}
      exportSaved={null}
      onToggleExpanded={() => {}}
      onExport={() => {}}
    />,
  ).container;
}

describe('a long message shown in full', () => {
  it('shows a run of one character, 300,000 long, whole and as it stands', async () => {
    const text = 'x'.repeat(300_000);
    const card = drawExpanded(text);
    await waitFor(() => expect(card.querySelectorAll('.markdown-piece.is-plain').length).toBeGreaterThan(1), { timeout: 20_000 });
    const shown = [...card.querySelectorAll('.markdown-piece')].map((piece) => piece.textContent).join('');
    expect(shown).toBe(text);
  }, 30_000);

  it('shows a line nested deeper than the parser can follow as it stands, not nothing', async () => {
    const text = `${'- '.repeat(3000)}deep`;
    const card = drawExpanded(text);
    await waitFor(() => expect(card.querySelector('.markdown-piece.is-plain')?.textContent).toBe(text), { timeout: 20_000 });
    expect(card.querySelector('ul')).toBeNull();
  }, 30_000);

  it('draws a long document as Markdown, with the ids of each piece its own', async () => {
    const section = (i: number) => `## Part ${i}\n\nText of part ${i}, with a note.[^n]\n\n| a | b |\n| --- | --- |\n| ${i} | ${i} |`;
    const text = `${Array.from({ length: 40 }, (_, i) => section(i)).join('\n\n')}\n\n[^n]: The note.`;
    const card = drawExpanded(text);
    await waitFor(
      () => {
        expect(card.querySelectorAll('.markdown-piece').length).toBeGreaterThan(1);
        expect(card.querySelector('.markdown-pending')).toBeNull();
      },
      { timeout: 20_000 },
    );
    const parts = [...card.querySelectorAll('h2')].filter((heading) => heading.textContent?.startsWith('Part '));
    expect(parts.length).toBe(40);
    expect(card.querySelectorAll('table').length).toBe(40);
    const ids = [...card.querySelectorAll('[id]')].map((element) => element.id);
    expect(ids.filter((id, i) => ids.indexOf(id) !== i)).toEqual([]);
    // Every reference reaches a note in its own card.
    for (const link of card.querySelectorAll('a[data-footnote-ref]')) {
      expect(card.querySelector(`[id="${link.getAttribute('href')!.slice(1)}"]`)).not.toBeNull();
    }
  }, 30_000);

  it('draws a code block cut across pieces as one box the keyboard stops at once, and a cut table with one set of columns', async () => {
    const code = ['```js', ...Array.from({ length: 600 }, (_, i) => `const step${i} = move(${i}); // [x] *kept*`), '```'].join('\n');
    const table = ['| Step | Owner | State |', '| --- | --- | --- |', ...Array.from({ length: 400 }, (_, i) => `| ${i} | team ${i % 9} | done |`)].join('\n');
    const card = drawExpanded(`Before.\n\n${code}\n\nBetween.\n\n${table}\n\nAfter.`);
    await waitFor(
      () => {
        expect(card.querySelectorAll('.markdown-piece').length).toBeGreaterThan(1);
        expect(card.querySelector('.markdown-pending')).toBeNull();
      },
      { timeout: 20_000 },
    );
    const boxes = card.querySelectorAll('.cut-code');
    expect(boxes.length).toBe(1);
    const box = boxes[0] as HTMLElement;
    expect(box.querySelectorAll('pre').length).toBeGreaterThan(2);
    expect([...card.querySelectorAll('[tabindex]')]).toEqual([box]);
    expect(box.tabIndex).toBe(0);
    const tables = [...card.querySelectorAll('table')];
    expect(tables.length).toBeGreaterThan(2);
    const widths = tables.map((element) => [...element.querySelectorAll('col')].map((col) => col.style.width).join(' '));
    expect(new Set(widths).size).toBe(1);
    expect(widths[0]).not.toBe('');
    // Every piece after the first repeats the head for the parser; it is drawn once.
    const joined = tables.slice(1).every((element) => element.closest('.markdown-piece')!.classList.contains('joins-block'));
    expect(joined).toBe(true);
    expect(tables[0]!.closest('.markdown-piece')!.classList.contains('joins-block')).toBe(false);
  }, 30_000);

  it('shows a long quoted text by its start while collapsed, and whole in pieces once expanded', async () => {
    const text = 'A quoted log line.\n'.repeat(50_000);
    const collapsed = drawExpanded(text, false, quote(text));
    await waitFor(() => expect(collapsed.querySelector('blockquote')).not.toBeNull());
    expect(collapsed.querySelector('blockquote')!.textContent!.length).toBeLessThan(5000);

    const expanded = drawExpanded(text, true, quote(text));
    await waitFor(() => expect(expanded.querySelector('blockquote')).not.toBeNull());
    const pieces = [...expanded.querySelectorAll('blockquote .markdown-piece.is-plain')];
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces.map((piece) => piece.textContent).join('')).toBe(text);
  }, 30_000);
});
