// Transcript Markdown as a React tree: CommonMark with the GitHub extensions;
// raw HTML stays text, images are never loaded, links are checked.
import { createContext, forwardRef, useContext, type ComponentProps, type MouseEvent, type ReactElement } from 'react';
import { useTranslation } from 'react-i18next';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';

import { isInPageAddress, safeLinkAddress } from './safeUrl';
import type { CutBlock } from './textSplit';

/**
 * The code block or table cut across pieces that the Markdown drawn here is
 * part of: its pieces draw as one block (see TextPart).
 */
export const CutBlockContext = createContext<CutBlock | null>(null);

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

// A code block scrolls sideways; the keyboard reaches it to scroll it. The
// pieces of one cut across pieces scroll together in one box, which the
// keyboard reaches once.
function CodeBlock({ node: _node, ...rest }: ComponentProps<'pre'> & { node?: unknown }) {
  const cut = useContext(CutBlockContext);
  return <pre {...rest} tabIndex={cut?.kind === 'code' ? undefined : 0} />;
}

// The pieces of a table cut across pieces are laid out apart: each gets the
// same columns and width, so they line up as one table.
function Table({ node: _node, children, ...rest }: ComponentProps<'table'> & { node?: unknown }) {
  const cut = useContext(CutBlockContext);
  if (cut?.kind !== 'table' || !cut.columns) return <table {...rest}>{children}</table>;
  const width = `min(100%, ${cut.characters ?? 0}ch)`;
  return (
    <table {...rest} className="cut-table" style={{ width }}>
      <colgroup>
        {cut.columns.map((share, index) => (
          <col key={index} style={{ width: `${share}%` }} />
        ))}
      </colgroup>
      {children}
    </table>
  );
}

const COMPONENTS: Components = { a: SafeLink, img: ImagePlaceholder, input: TaskBox, pre: CodeBlock, table: Table };
const REMARK_PLUGINS = [remarkGfm];

interface HastNode {
  type: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

const FOOTNOTE_LABEL = 'footnote-label';

// The parser gives the footnotes' heading the same id in every text, which
// the references name: it takes the text's own prefix, as the notes' ids do,
// so no two messages (or pieces of one) share it.
function ownFootnoteLabel(prefix: string) {
  return () => (tree: HastNode) => {
    const stack = [tree];
    for (let node = stack.pop(); node; node = stack.pop()) {
      const properties = node.properties;
      if (properties?.id === FOOTNOTE_LABEL) properties.id = `${prefix}${FOOTNOTE_LABEL}`;
      const described = properties?.ariaDescribedBy;
      if (Array.isArray(described)) {
        properties!.ariaDescribedBy = described.map((id) => (id === FOOTNOTE_LABEL ? `${prefix}${FOOTNOTE_LABEL}` : id));
      }
      if (node.children) stack.push(...node.children);
    }
  };
}

interface PositionedNode extends HastNode {
  position?: { start: { offset?: number }; end: { offset?: number } };
}

// Each element drawn from the text carries where it stands in the text, as
// "start:end" offsets (data-at): a selection or a search hit inside the
// drawn text is found in the text by it (see sourceMap).
function sourcePositions() {
  return (tree: PositionedNode) => {
    const stack: PositionedNode[] = [tree];
    for (let node = stack.pop(); node; node = stack.pop()) {
      const start = node.position?.start.offset;
      const end = node.position?.end.offset;
      if (node.type === 'element' && start !== undefined && end !== undefined) {
        node.properties = { ...node.properties, dataAt: `${start}:${end}` };
      }
      if (node.children) stack.push(...(node.children as PositionedNode[]));
    }
  };
}

function urlTransform(url: string, key: string): string {
  // Image addresses are shown, never fetched; only links are filtered.
  if (key === 'src') return url;
  return safeLinkAddress(url);
}

// The words the footnotes section adds around a text: the heading read out
// before the notes and the name of each note's link back to its reference.
export interface FootnoteTexts {
  heading: string;
  backTo: (reference: string) => string;
}

const ENGLISH_FOOTNOTES: FootnoteTexts = {
  heading: 'Footnotes',
  backTo: (reference) => `Back to reference ${reference}`,
};

// The parsed trees of a text by prefix, language and text (a collapsed
// message is parsed for its lead only, an expanded one whole or piece by
// piece): a card that is shown again (after a display-field change, or
// scrolled back into view) is not parsed again.
const parsed = new WeakMap<object, Map<string, ReactElement>>();

const treeKey = (text: string, prefix: string, footnotes: FootnoteTexts, positions: boolean) =>
  `${prefix}\u0000${footnotes.heading}\u0000${positions ? 'at' : ''}\u0000${text}`;

// A text the parser or the renderer gives up on (nesting past what their
// stacks hold, say) is shown as it stands rather than not at all.
function parseOrPlain(text: string, prefix: string, footnotes: FootnoteTexts, positions: boolean): ReactElement {
  try {
    return Markdown({
      children: text,
      remarkPlugins: REMARK_PLUGINS,
      remarkRehypeOptions: {
        clobberPrefix: prefix,
        footnoteLabel: footnotes.heading,
        footnoteBackLabel: (reference, again) =>
          footnotes.backTo(`${reference + 1}${again > 1 ? `-${again}` : ''}`),
      },
      rehypePlugins: positions ? [ownFootnoteLabel(prefix), sourcePositions] : [ownFootnoteLabel(prefix)],
      urlTransform,
      components: COMPONENTS,
    }) as ReactElement;
  } catch {
    return <div className="markdown-plain">{text}</div>;
  }
}

/** `positions`: each element carries where it stands in the text (see sourcePositions). */
export function renderMarkdown(
  owner: object,
  text: string,
  prefix: string,
  footnotes: FootnoteTexts = ENGLISH_FOOTNOTES,
  positions = false,
): ReactElement {
  const key = treeKey(text, prefix, footnotes, positions);
  let trees = parsed.get(owner);
  const cached = trees?.get(key);
  if (cached) return cached;
  const tree = parseOrPlain(text, prefix, footnotes, positions);
  if (!trees) {
    trees = new Map();
    parsed.set(owner, trees);
  }
  trees.set(key, tree);
  return tree;
}

export function isMarkdownReady(
  owner: object,
  text: string,
  prefix: string,
  footnotes: FootnoteTexts = ENGLISH_FOOTNOTES,
  positions = false,
): boolean {
  return parsed.get(owner)?.has(treeKey(text, prefix, footnotes, positions)) ?? false;
}

export const MarkdownView = forwardRef<
  HTMLDivElement,
  { owner: object; text: string; prefix: string; footnotes?: FootnoteTexts; positions?: boolean; className?: string }
>(function MarkdownView({ owner, text, prefix, footnotes = ENGLISH_FOOTNOTES, positions = false, className }, ref) {
  return (
    <div ref={ref} className={className ? `markdown-content ${className}` : 'markdown-content'}>
      {renderMarkdown(owner, text, prefix, footnotes, positions)}
    </div>
  );
});
