// How many items of a long list to mount: a first handful at once, then more
// in short slices between frames, so the first cards are drawn at once and the
// page answers input while the rest come.
import { useEffect, useState } from 'react';

export const FIRST_SLICE = 40;
export const NEXT_SLICE = 200;

export function useProgressiveCount(total: number, atLeast = 0): number {
  const [count, setCount] = useState(() => Math.min(total, Math.max(FIRST_SLICE, atLeast)));
  const wanted = Math.min(total, Math.max(count, atLeast));
  useEffect(() => {
    if (wanted !== count) {
      setCount(wanted);
      return undefined;
    }
    if (count >= total) return undefined;
    const handle = window.setTimeout(() => setCount((current) => Math.min(total, current + NEXT_SLICE)), 0);
    return () => window.clearTimeout(handle);
  }, [count, wanted, total]);
  return wanted;
}
