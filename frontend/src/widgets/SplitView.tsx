import type { ReactNode } from 'react';

interface SplitViewProps {
  listLabel: string;
  list: ReactNode;
  viewerLabel: string;
  viewer: ReactNode;
  className?: string;
}

export function SplitView({ listLabel, list, viewerLabel, viewer, className }: SplitViewProps) {
  return (
    <div className={['split-view', className].filter(Boolean).join(' ')}>
      <section className="split-list" aria-label={listLabel || undefined}>
        {list}
      </section>
      <section className="split-viewer" aria-label={viewerLabel || undefined}>
        {viewer}
      </section>
    </div>
  );
}
