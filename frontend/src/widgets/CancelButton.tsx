import { useLayoutEffect, useRef, type ReactNode } from 'react';

import { BusyButton } from './BusyButton';

// A cancel button leaves its page when the work it cancels ends. Holding the
// focus then, it hands it on (`onGoneWithFocus`, to a button that can be
// pressed next), so the keyboard user's place is kept. Its own cleanup runs
// before its button is taken out, while it still has the focus.
export function CancelButton(props: {
  busy: boolean;
  onClick: () => unknown;
  onGoneWithFocus: () => void;
  children: ReactNode;
}) {
  const button = useRef<HTMLButtonElement>(null);
  const goneWithFocus = useRef(props.onGoneWithFocus);
  goneWithFocus.current = props.onGoneWithFocus;
  useLayoutEffect(
    () => () => {
      const element = button.current;
      if (element && element === document.activeElement) queueMicrotask(() => goneWithFocus.current());
    },
    [],
  );
  return (
    <BusyButton className="secondary-button" busy={props.busy} onClick={props.onClick} ref={button}>
      {props.children}
    </BusyButton>
  );
}
