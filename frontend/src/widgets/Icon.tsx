// The page's line icons, 24 by 24 with rounded caps and joins.
import {
  ChevronRight,
  Database,
  Download,
  Folder,
  Link,
  MessagesSquare,
  Paperclip,
  ReceiptText,
  Search,
  Settings,
  ShieldCheck,
  Star,
  TriangleAlert,
  X,
  type LucideIcon,
} from 'lucide-react';

export type IconName =
  | 'brand'
  | 'spark'
  | 'library'
  | 'messages'
  | 'export'
  | 'source'
  | 'settings'
  | 'search'
  | 'receipt'
  | 'warning'
  | 'chevron'
  | 'shield'
  | 'link'
  | 'paperclip'
  | 'star'
  | 'folder'
  | 'close'
  | 'x';

const LINE_ICONS: Partial<Record<IconName, LucideIcon>> = {
  library: MessagesSquare,
  messages: MessagesSquare,
  export: Download,
  source: Database,
  settings: Settings,
  search: Search,
  receipt: ReceiptText,
  warning: TriangleAlert,
  chevron: ChevronRight,
  shield: ShieldCheck,
  link: Link,
  paperclip: Paperclip,
  star: Star,
  folder: Folder,
  close: X,
  x: X,
};

export const BRAND_GLYPH_PATHS = [
  'M8 5H6a2 2 0 0 0-2 2v10a2 2 0 0 0 2 2h2',
  'M16 5h2a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2h-2',
  'M8 10.5h8',
  'M8 14h5',
] as const;

interface IconProps {
  name: IconName | string;
  size?: number;
  strokeWidth?: number;
  className?: string;
}

export function Icon({ name, size = 18, strokeWidth = 1.7, className }: IconProps) {
  if (name === 'brand' || name === 'spark') {
    return (
      <svg
        className={className}
        width={size}
        height={size}
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={1.8}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
      >
        {BRAND_GLYPH_PATHS.map((d) => (
          <path key={d} d={d} />
        ))}
      </svg>
    );
  }
  const Line = LINE_ICONS[name as IconName];
  if (!Line) return null;
  return <Line className={className} size={size} strokeWidth={strokeWidth} aria-hidden="true" />;
}
