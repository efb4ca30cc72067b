import {
  useCallback,
  useLayoutEffect,
  useRef,
  useState,
  type ComponentPropsWithRef,
  type KeyboardEvent,
  type MouseEvent,
} from 'react';

interface BusyButtonProps extends Omit<ComponentPropsWithRef<'button'>, 'onClick'> {
  // The button's work runs (or another that excludes it): it rests.
  busy?: boolean;
  // The work of one press. When it answers a promise, the button rests until
  // that promise settles.
  onClick?: (event: MouseEvent<HTMLButtonElement>) => unknown;
}

// Enter held on a button makes the browser click it again on every key
// repeat (a click comes with each keypress, and a repeat has its own); Space
// clicks once, when the key is let go. A repeat is not a new press, so its
// keydown is cancelled, which takes the keypress and its click with it.
export function dropKeyRepeat(event: KeyboardEvent<HTMLElement>): void {
  if (event.repeat && (event.key === 'Enter' || event.key === ' ')) event.preventDefault();
}

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return typeof (value as { then?: unknown } | null)?.then === 'function';
}

// A button that rests while its work runs and keeps the focus meanwhile. A
// disabled button gives the focus up to the page's body, so a keyboard or
// screen-reader user pressing it would lose their place; this one reads as
// disabled to assistive technology and ignores presses until the work ends.
// `disabled` stays for what the user cannot do at all (outside the desktop).
//
// One press is one action: the press takes a lock at once, before React draws
// the resting state, so a second click of a double click (or any press before
// the next drawing) finds it taken; the lock goes when the press's work
// answers. Key repeats are no presses at all.
export function BusyButton({ busy = false, onClick, onKeyDown, type = 'button', ...rest }: BusyButtonProps) {
  const working = useRef(false);
  // `ended` counts the works that settled, so that each end is drawn.
  const [work, setWork] = useState({ pending: false, ended: 0 });
  // The lock goes once the end of the work is drawn: what the work's answer
  // changed (a task that now runs, a flag now set) is drawn in the same
  // pass, so no press comes between the lock going and the page showing it.
  useLayoutEffect(() => {
    if (!work.pending) working.current = false;
  }, [work]);

  const press = (event: MouseEvent<HTMLButtonElement>) => {
    if (busy || working.current || !onClick) return;
    const result = onClick(event);
    if (!isThenable(result)) return;
    working.current = true;
    setWork((last) => ({ ...last, pending: true }));
    const release = () => setWork((last) => ({ pending: false, ended: last.ended + 1 }));
    result.then(release, release);
  };

  const keyDown = useCallback(
    (event: KeyboardEvent<HTMLButtonElement>) => {
      onKeyDown?.(event);
      dropKeyRepeat(event);
    },
    [onKeyDown],
  );

  return (
    <button
      {...rest}
      type={type}
      aria-disabled={busy || work.pending || undefined}
      onClick={press}
      onKeyDown={keyDown}
    />
  );
}
