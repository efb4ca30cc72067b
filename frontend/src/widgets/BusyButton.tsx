import type { ComponentPropsWithRef } from 'react';

interface BusyButtonProps extends ComponentPropsWithRef<'button'> {
  // The button's work runs (or another that excludes it): it rests.
  busy: boolean;
}

// A button that rests while its work runs and keeps the focus meanwhile. A
// disabled button gives the focus up to the page's body, so a keyboard or
// screen-reader user pressing it would lose their place; this one reads as
// disabled to assistive technology and ignores presses until the work ends.
// `disabled` stays for what the user cannot do at all (outside the desktop).
export function BusyButton({ busy, onClick, type = 'button', ...rest }: BusyButtonProps) {
  return <button {...rest} type={type} aria-disabled={busy || undefined} onClick={busy ? undefined : onClick} />;
}
