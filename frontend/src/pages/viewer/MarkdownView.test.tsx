import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { dictionariesReady, i18n } from '../../i18n/i18n';
import { MarkdownView } from './MarkdownView';

function draw(text: string, prefix = 'v1-m0-0-') {
  return render(<MarkdownView owner={{}} text={text} prefix={prefix} />).container;
}

describe('transcript Markdown is drawn inert', () => {
  it('shows raw HTML as text', () => {
    const root = draw('<script>window.__ran = 1</script> <img src=x onerror="window.__ran = 2"> <b>bold</b>');
    expect(root.querySelector('script, img, b')).toBeNull();
    expect(root.textContent).toContain('<script>window.__ran = 1</script>');
    expect(root.textContent).toContain('onerror');
  });

  it('never loads an image: its alternative text, else its address, else "Image"', () => {
    const root = draw('![a cat](http://127.0.0.1:1/cat.png) ![](http://127.0.0.1:1/dog.png) ![](<>)');
    expect(root.querySelector('img')).toBeNull();
    const labels = [...root.querySelectorAll('.image-placeholder')].map((node) => node.textContent);
    expect(labels).toEqual(['a cat', 'http://127.0.0.1:1/dog.png', 'Image']);
  });

  it('keeps web links in a new window without the referrer and turns other schemes into text', () => {
    const root = draw(
      '[web](https://example.com) [js](javascript:alert(1)) [mixed](JaVaScript:alert(1)) [ent](&#106;avascript:alert(1)) [tab](java&#9;script:alert(1))',
    );
    const links = [...root.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.com']);
    expect(links[0]!.getAttribute('target')).toBe('_blank');
    expect(links[0]!.getAttribute('rel')).toBe('noreferrer noopener');
    expect(root.textContent).toContain('js');
    expect(root.textContent).toContain('ent');
  });

  it('draws the GitHub extensions and keeps footnote ids inside their message', () => {
    const root = draw('| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n~~gone~~ www.example.com\n\nNote[^1]\n\n[^1]: The note.', 'v1-m7-0-');
    expect(root.querySelector('table')).not.toBeNull();
    expect(root.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(root.querySelector('del')).not.toBeNull();
    expect(root.querySelector('a[href="http://www.example.com"]')).not.toBeNull();
    const reference = root.querySelector('a[data-footnote-ref]');
    expect(reference?.getAttribute('href')).toBe('#v1-m7-0-fn-1');
    expect(reference?.getAttribute('target')).toBeNull();
    expect(root.querySelector('[id="v1-m7-0-fn-1"]')).not.toBeNull();
  });
});

describe('transcript Markdown is reachable with assistive technology', () => {
  it('names task-list boxes and lets the keyboard reach a code block', async () => {
    await dictionariesReady;
    await i18n.changeLanguage('en');
    const root = draw('- [x] done\n- [ ] open\n\n```\nlong line\n```');
    const boxes = [...root.querySelectorAll('input[type="checkbox"]')].map((box) => box.getAttribute('aria-label'));
    expect(boxes).toEqual(['Done', 'Not done']);
    expect(root.querySelector('pre')?.getAttribute('tabindex')).toBe('0');
  });
});

describe('a table is drawn in a block of its own', () => {
  it('names the block, lets the keyboard reach it, and tells short and long cells apart', async () => {
    await dictionariesReady;
    await i18n.changeLanguage('en');
    const sentence = 'the archive keeps every checksum of every shard it moved';
    const root = draw(`| Date | Note | Owner |\n|---|---|---|\n| 2024-06-01 | ${sentence} | the team of the index |`);
    const block = root.querySelector('.table-block');
    expect(block?.getAttribute('tabindex')).toBe('0');
    expect(block?.getAttribute('role')).toBe('group');
    expect(block?.getAttribute('aria-label')).toBe('Table');
    expect(block?.querySelector('table')).not.toBeNull();
    const cells = [...root.querySelectorAll('tbody td')].map((cell) => cell.className);
    expect(cells).toEqual(['short-cell', 'long-cell', '']);
  });
});
