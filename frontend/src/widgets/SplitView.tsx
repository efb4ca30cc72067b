import { useEffect, useRef, type ReactNode } from 'react';

import { Icon } from './Icon';

interface SplitViewProps {
  listLabel: string;
  list: ReactNode;
  viewerLabel: string;
  viewer: ReactNode;
  className?: string;
  /**
   * The user opened an item of the list into the viewer. A window too narrow
   * for both columns then shows the viewer in place of the list, with a
   * button back to it.
   */
  viewerOpen?: boolean;
  backLabel?: string;
  onBack?: () => void;
}

export function SplitView(props: SplitViewProps) {
  const { listLabel, list, viewerLabel, viewer, className, viewerOpen = false, backLabel, onBack } = props;
  const back = useRef<HTMLButtonElement>(null);
  // What had the focus in the list when the viewer opened (the row pressed):
  // it takes the focus again on the way back, so the keyboard stays in place.
  const opener = useRef<HTMLElement | null>(null);
  const listBox = useRef<HTMLElement>(null);
  useEffect(() => {
    if (viewerOpen) {
      const active = document.activeElement;
      if (active instanceof HTMLElement && listBox.current?.contains(active)) opener.current = active;
      // Only where the back button is shown: the list is hidden then, and
      // the focus would be left on nothing.
      if (back.current && back.current.offsetParent !== null) back.current.focus();
      return;
    }
    const previous = opener.current;
    opener.current = null;
    if (previous?.isConnected && listBox.current && listBox.current.offsetParent !== null) {
      previous.focus({ preventScroll: false });
    }
  }, [viewerOpen]);
  return (
    <div className={['split-view', className, viewerOpen ? 'is-viewer-open' : null].filter(Boolean).join(' ')}>
      <section className="split-list" aria-label={listLabel || undefined} ref={listBox}>
        {list}
      </section>
      <section className="split-viewer" aria-label={viewerLabel || undefined}>
        {viewerOpen && onBack ? (
          <div className="split-back">
            <button type="button" className="secondary-button split-back-button" ref={back} onClick={onBack}>
              <Icon name="chevron" size={16} />
              {backLabel}
            </button>
          </div>
        ) : null}
        {viewer}
      </section>
    </div>
  );
}
