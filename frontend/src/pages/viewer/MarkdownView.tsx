// Transcript Markdown as a React tree: CommonMark with the GitHub extensions;
// raw HTML stays text, images are never loaded, links are checked.
import { createContext, forwardRef, useContext, type ComponentProps, type MouseEvent, type ReactElement } from 'react';
import { useTranslation } from 'react-i18next';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';

import { followHit } from './hitPlace';
import { isInPageAddress, safeLinkAddress } from './safeUrl';
import type { NoteReference } from './textReferences';
import type { CutBlock } from './textSplit';

/**
 * The code block or table cut across pieces that the Markdown drawn here is
 * part of: its pieces draw as one block (see TextPart).
 */
export const CutBlockContext = createContext<CutBlock | null>(null);

// What draws the element of an in-page address not drawn yet (a note, or a
// reference to it, in a piece of a long text still waiting), by the element
// it is drawn in.
const laterTargets = new Map<Element, (id: string) => void>();

/** Lets a link inside `container` lead to an element drawn later: `draw` draws the one of an id now. */
export function drawTargetsWhenFollowed(container: Element, draw: (id: string) => void): () => void {
  laterTargets.set(container, draw);
  return () => {
    if (laterTargets.get(container) === draw) laterTargets.delete(container);
  };
}

// A footnote reference leads to its note and a note's back link to its
// reference: brought into view, with the focus, so Tab goes on from there.
function followInPage(event: MouseEvent<HTMLAnchorElement>) {
  const target = event.currentTarget.getAttribute('href')?.slice(1);
  event.preventDefault();
  if (!target) return;
  // Footnote ids carry the message's own prefix; look inside the card only.
  const card = event.currentTarget.closest('.message-card') ?? event.currentTarget.closest('.markdown-content');
  if (!card) return;
  const find = () => card.querySelector<HTMLElement>(`[id="${CSS.escape(target)}"]`);
  let found = find();
  if (!found) {
    for (const [container, draw] of laterTargets) if (card.contains(container)) draw(target);
    found = find();
  }
  if (!found) return;
  if (!found.matches('a[href], [tabindex]')) found.tabIndex = -1;
  found.focus({ preventScroll: true });
  found.scrollIntoView({ block: 'center' });
  // Kept in view while what is drawn above it settles at its drawn height.
  const place = document.createRange();
  place.selectNodeContents(found);
  followHit(place, card);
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

/**
 * How a piece of a text whose notes are drawn apart draws its footnotes:
 * the ids of its references and notes carry the whole text's prefix and the
 * whole text's numbers, so each leads to the other across pieces.
 */
export interface NotesApart {
  prefix: string;
  /** The piece holds the notes (drawn from their own text: the references in order, then the notes). */
  notes: boolean;
  /** A piece of the text: its references, by where they stand in its text. */
  references: readonly NoteReference[];
}

const isElement = (node: HastNode, tag: string) => node.type === 'element' && (node as { tagName?: string }).tagName === tag;
const isNotes = (node: HastNode) => isElement(node, 'section') && Boolean(node.properties?.dataFootnotes);
const referenceId = (prefix: string, number: number, again: number) => `${prefix}fnref-${number}${again > 1 ? `-${again}` : ''}`;

// Every element of the tree, in document order, with its parent; not
// inside one the visit answers false for.
function eachElement(tree: HastNode, visit: (node: PositionedNode, parent: HastNode) => boolean | void): void {
  const walk = (parent: HastNode) => {
    for (const child of parent.children ?? []) {
      if (child.type === 'element' && visit(child, parent) !== false) walk(child);
    }
  };
  walk(tree);
}

// A reference drawn as the whole text numbers it.
function numberReference(node: HastNode, apart: NotesApart, number: number, again: number): void {
  node.properties = {
    ...node.properties,
    href: `#${apart.prefix}fn-${number}`,
    id: referenceId(apart.prefix, number, again),
    ariaDescribedBy: [`${apart.prefix}${FOOTNOTE_LABEL}`],
  };
  node.children = [{ type: 'text', value: String(number) } as HastNode];
}

// A piece of the text draws its references, numbered as the whole text
// numbers them, and not the notes the parser adds after them (those are
// drawn once, after the last piece). The notes draw only themselves, with
// the ids of the whole text: their text's references, there only to number
// them, are not drawn.
function notesApart(apart: NotesApart) {
  return () => (tree: HastNode) => {
    if (!apart.notes) {
      const byPlace = new Map(apart.references.map((reference) => [reference.at, reference]));
      eachElement(tree, (node, parent) => {
        if (isNotes(node)) {
          parent.children = parent.children!.filter((child) => child !== node);
          return false;
        }
        if (!isElement(node, 'a') || !node.properties?.dataFootnoteRef) return true;
        const reference = byPlace.get(node.position?.start.offset ?? -1);
        if (reference) numberReference(node, apart, reference.number, reference.again);
        // (One the text's reading did not find, a repeated table head's: no place to lead to.)
        else node.properties = { ...node.properties, href: undefined, id: undefined };
        return true;
      });
      return;
    }
    const section = tree.children?.find(isNotes);
    const notes = (section?.children ?? [])
      .flatMap((child) => (isElement(child, 'ol') ? (child.children ?? []) : []))
      .filter((node) => isElement(node, 'li'));
    const numbers = new Map(notes.map((note, index) => [`#${String(note.properties?.id ?? '')}`, index + 1]));
    const again = new Map<number, number>();
    eachElement(tree, (node) => {
      if (isElement(node, 'a') && node.properties?.dataFootnoteRef) {
        const number = numbers.get(String(node.properties.href));
        if (number === undefined) return;
        const count = (again.get(number) ?? 0) + 1;
        again.set(number, count);
        numberReference(node, apart, number, count);
      }
    });
    notes.forEach((note, index) => {
      note.properties = { ...note.properties, id: `${apart.prefix}fn-${index + 1}` };
      let count = 0;
      eachElement(note, (node) => {
        if (isElement(node, 'a') && node.properties?.dataFootnoteBackref !== undefined) {
          count += 1;
          node.properties = { ...node.properties, href: `#${referenceId(apart.prefix, index + 1, count)}` };
        }
      });
    });
    const heading = section?.children?.find((child) => isElement(child, 'h2'));
    if (heading) heading.properties = { ...heading.properties, id: `${apart.prefix}${FOOTNOTE_LABEL}` };
    tree.children = section ? [section] : [];
  };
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

const apartKey = (apart: NotesApart | undefined) =>
  apart ? `${apart.prefix}${apart.notes ? ' notes' : ''} ${apart.references.map(({ at, number, again }) => `${at}.${number}.${again}`).join(',')}` : '';

const treeKey = (text: string, prefix: string, footnotes: FootnoteTexts, positions: boolean, apart: NotesApart | undefined) =>
  `${prefix}\u0000${footnotes.heading}\u0000${positions ? 'at' : ''}\u0000${apartKey(apart)}\u0000${text}`;

// A text the parser or the renderer gives up on (nesting past what their
// stacks hold, say) is shown as it stands rather than not at all.
function parseOrPlain(
  text: string,
  prefix: string,
  footnotes: FootnoteTexts,
  positions: boolean,
  apart: NotesApart | undefined,
): ReactElement {
  const rehypePlugins = [ownFootnoteLabel(prefix), ...(apart ? [notesApart(apart)] : []), ...(positions ? [sourcePositions] : [])];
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
      rehypePlugins,
      urlTransform,
      components: COMPONENTS,
    }) as ReactElement;
  } catch {
    return <div className="markdown-plain">{text}</div>;
  }
}

/**
 * `positions`: each element carries where it stands in the text (see
 * sourcePositions); `apart`: the text is a piece of one whose notes are
 * drawn apart (see NotesApart).
 */
export function renderMarkdown(
  owner: object,
  text: string,
  prefix: string,
  footnotes: FootnoteTexts = ENGLISH_FOOTNOTES,
  positions = false,
  apart?: NotesApart,
): ReactElement {
  const key = treeKey(text, prefix, footnotes, positions, apart);
  let trees = parsed.get(owner);
  const cached = trees?.get(key);
  if (cached) return cached;
  const tree = parseOrPlain(text, prefix, footnotes, positions, apart);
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
  apart?: NotesApart,
): boolean {
  return parsed.get(owner)?.has(treeKey(text, prefix, footnotes, positions, apart)) ?? false;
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
