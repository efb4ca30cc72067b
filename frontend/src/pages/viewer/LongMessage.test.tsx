import { render, waitFor } from '@testing-library/react';
import { beforeAll, describe, expect, it } from 'vitest';

import type { Message } from '../../api/types';
import { dictionariesReady, i18n } from '../../i18n/i18n';
import { MarkdownView } from './MarkdownView';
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

// Waits until the card's text is drawn in at least `pieces` pieces, each parsed.
async function drawnInPieces(card: Element, pieces: number) {
  await waitFor(
    () => {
      expect(card.querySelectorAll('.markdown-piece').length).toBeGreaterThanOrEqual(pieces);
      expect(card.querySelector('.markdown-pending')).toBeNull();
    },
    { timeout: 20_000 },
  );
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
    const text = `${Array.from({ length: 200 }, (_, i) => section(i)).join('\n\n')}\n\n[^n]: The note.`;
    const card = drawExpanded(text);
    await drawnInPieces(card, 2);
    const parts = [...card.querySelectorAll('h2')].filter((heading) => heading.textContent?.startsWith('Part '));
    expect(parts.length).toBe(200);
    expect(card.querySelectorAll('table').length).toBe(200);
    const ids = [...card.querySelectorAll('[id]')].map((element) => element.id);
    expect(ids.filter((id, i) => ids.indexOf(id) !== i)).toEqual([]);
    // Every reference reaches a note in its own card.
    for (const link of card.querySelectorAll('a[data-footnote-ref]')) {
      expect(card.querySelector(`[id="${link.getAttribute('href')!.slice(1)}"]`)).not.toBeNull();
    }
  }, 30_000);

  it('draws reference links, shortcut references and notes whose definitions stand at its end as the whole text would', async () => {
    const stage = (i: number) =>
      `Stage ${i} is told in [the notes of ${i}][stage-${i}] with [term ${i}], [term ${i + 1}] and \`[term ${i}]\`.${i % 20 === 3 ? '[^why]' : ''}${i === 50 ? '[^long]' : ''} ${'The survey logs each step twice. '.repeat(4)}`;
    const text = [
      ...Array.from({ length: 240 }, (_, i) => stage(i + 1)),
      ...Array.from({ length: 240 }, (_, i) => `[stage-${i + 1}]: https://example.com/stages/${i + 1} "Stage ${i + 1}"`),
      ...Array.from({ length: 241 }, (_, i) => `[term ${i + 1}]: https://example.com/terms/${i + 1}`),
      '[unsafe]: javascript:alert(1)',
      '[^why]: Why, told once.',
      '[^long]: The long note; see [the notes of 2][stage-2].\n\n    Its second paragraph, with a deeper note.[^deep]',
      '[^deep]: The deeper note.',
    ].join('\n\n');
    // What is drawn: each link's text and address, in order, and the notes.
    const drawn = (root: Element) => ({
      links: [...root.querySelectorAll('a')].map((a) => {
        const href = a.getAttribute('href') ?? '';
        const target = href.startsWith('#') ? root.querySelector(`[id="${href.slice(1)}"]`) : null;
        // An in-page link by what it leads to: a note by its number, a reference by its text and place.
        const leads = target?.matches('li') ? `note ${[...target.parentElement!.children].indexOf(target) + 1}` : target ? `reference ${target.textContent}` : href;
        return `${a.textContent} ${a.getAttribute('aria-label') ?? ''} ${leads}`;
      }),
      notes: [...root.querySelectorAll('section[data-footnotes] li')].map((note) => note.textContent),
      heading: root.querySelector('section[data-footnotes] h2')?.textContent,
    });
    // (In the page's language, as the card's.)
    const footnotes = { heading: i18n.t('library.footnotes'), backTo: (reference: string) => i18n.t('library.footnoteBack', { reference }) };
    const whole = render(<MarkdownView owner={{}} text={text} prefix="v1-m2-0-" footnotes={footnotes} />).container;
    const card = drawExpanded(text);
    await drawnInPieces(card, 4);
    const expected = drawn(whole);
    expect(expected.links.filter((link) => link.includes('https://example.com/terms/')).length).toBe(480);
    expect(drawn(card)).toEqual(expected);
    expect(card.querySelectorAll('section[data-footnotes]').length).toBe(1);
    const ids = [...card.querySelectorAll('[id]')].map((element) => element.id);
    expect(ids.filter((id, i) => ids.indexOf(id) !== i)).toEqual([]);
  }, 30_000);

  it('draws a code block cut across pieces as one box the keyboard stops at once, and a cut table with one set of columns', async () => {
    const code = ['```js', ...Array.from({ length: 1500 }, (_, i) => `const step${i} = move(${i}); // [x] *kept*`), '```'].join('\n');
    const table = ['| Step | Owner | State |', '| --- | --- | --- |', ...Array.from({ length: 1200 }, (_, i) => `| ${i} | team ${i % 9} | done |`)].join('\n');
    const card = drawExpanded(`Before.\n\n${code}\n\nBetween.\n\n${table}\n\nAfter.`);
    await drawnInPieces(card, 2);
    const boxes = card.querySelectorAll('.cut-code');
    expect(boxes.length).toBe(1);
    const box = boxes[0] as HTMLElement;
    expect(box.querySelectorAll('pre').length).toBeGreaterThan(2);
    // The keyboard stops at each box once: the code's and the table's.
    expect([...card.querySelectorAll('[tabindex]')]).toEqual([box, card.querySelector('.cut-table-block')]);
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
