// Transcript Markdown as a React tree: CommonMark with the GitHub extensions;
// raw HTML stays text, images are never loaded, links are checked.
import type { ComponentProps, MouseEvent, ReactElement } from 'react';
import { useTranslation } from 'react-i18next';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';

import { isInPageAddress, safeLinkAddress } from './safeUrl';

function followInPage(event: MouseEvent<HTMLAnchorElement>) {
  const target = event.currentTarget.getAttribute('href')?.slice(1);
  event.preventDefault();
  if (!target) return;
  // Footnote ids carry the message's own prefix; look inside the card only.
  const card = event.currentTarget.closest('.message-card') ?? event.currentTarget.closest('.markdown-content');
  const found = card?.querySelector(`[id="${CSS.escape(target)}"]`);
  found?.scrollIntoView({ block: 'center' });
}

function SafeLink({ href, children, node: _node, ...rest }: ComponentProps<'a'> & { node?: unknown }) {
  if (!href) return <span className="markdown-link-text">{children}</span>;
  if (isInPageAddress(href)) {
    return (
      <a {...rest} href={href} onClick={followInPage}>
        {children}
      </a>
    );
  }
  return (
    <a {...rest} href={href} target="_blank" rel="noreferrer noopener">
      {children}
    </a>
  );
}

function ImagePlaceholder({ alt, src }: ComponentProps<'img'> & { node?: unknown }) {
  const label = alt || (typeof src === 'string' ? src : '') || 'Image';
  return <span className="image-placeholder">{label}</span>;
}

// A task-list item's box is a read-only mark: named for a screen reader,
// which would otherwise meet an unlabelled check box.
function TaskBox({ node: _node, ...rest }: ComponentProps<'input'> & { node?: unknown }) {
  const { t } = useTranslation();
  if (rest.type !== 'checkbox') return <input {...rest} />;
  return <input {...rest} aria-label={rest.checked ? t('library.taskDone') : t('library.taskNotDone')} />;
}

// A code block scrolls sideways; the keyboard reaches it to scroll it.
function CodeBlock({ node: _node, ...rest }: ComponentProps<'pre'> & { node?: unknown }) {
  return <pre {...rest} tabIndex={0} />;
}

const COMPONENTS: Components = { a: SafeLink, img: ImagePlaceholder, input: TaskBox, pre: CodeBlock };
const REMARK_PLUGINS = [remarkGfm];

function urlTransform(url: string, key: string): string {
  // Image addresses are shown, never fetched; only links are filtered.
  if (key === 'src') return url;
  return safeLinkAddress(url);
}

// One parsed tree per text and prefix: a card that is shown again (after a
// display-field change, or scrolled back into view) is not parsed again.
const parsed = new WeakMap<object, { prefix: string; tree: ReactElement }>();

export function renderMarkdown(owner: object, text: string, prefix: string): ReactElement {
  const cached = parsed.get(owner);
  if (cached && cached.prefix === prefix) return cached.tree;
  const tree = Markdown({
    children: text,
    remarkPlugins: REMARK_PLUGINS,
    remarkRehypeOptions: { clobberPrefix: prefix },
    urlTransform,
    components: COMPONENTS,
  }) as ReactElement;
  parsed.set(owner, { prefix, tree });
  return tree;
}

export function isMarkdownReady(owner: object, prefix: string): boolean {
  return parsed.get(owner)?.prefix === prefix;
}

export function MarkdownView({ owner, text, prefix }: { owner: object; text: string; prefix: string }) {
  return <div className="markdown-content">{renderMarkdown(owner, text, prefix)}</div>;
}
