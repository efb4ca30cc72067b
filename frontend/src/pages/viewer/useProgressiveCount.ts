// How many items of a long list to mount: a first handful at once, then more
// in slices between frames, each slice sized so that it takes a few
// milliseconds: the first items are drawn at once and the page answers input
// and scrolls smoothly while the rest come. A list that empties starts again
// from its first handful.
import { useEffect, useRef, useState } from 'react';

import { whenScrollBarFree } from './thumbHold';

export const FIRST_SLICE = 40;
const SLICE_BUDGET_MS = 8;
const MIN_SLICE = 10;
const MAX_SLICE = 400;

/**
 * `total`: the items of the list; `atLeast`: how many must be mounted now
 * (an item to be scrolled to); `first`: how many are mounted at once.
 */
export function useProgressiveCount(total: number, atLeast = 0, first = FIRST_SLICE): number {
  const [count, setCount] = useState(() => Math.min(total, Math.max(first, atLeast)));
  if (total === 0 && count !== 0) setCount(0);
  const slice = useRef({ size: 50, started: 0 });
  const wanted = Math.min(total, Math.max(count, first, atLeast));
  useEffect(() => {
    if (wanted !== count) {
      setCount(wanted);
      return undefined;
    }
    // The slice just mounted took this long: size the next one to the budget.
    if (slice.current.started > 0) {
      const took = Math.max(1, performance.now() - slice.current.started);
      const scaled = Math.round(slice.current.size * (SLICE_BUDGET_MS / took));
      slice.current.size = Math.min(MAX_SLICE, Math.max(MIN_SLICE, scaled));
      slice.current.started = 0;
    }
    if (count >= total) return undefined;
    // Not while a scroll bar thumb is held: items mounted meanwhile would
    // change the height the drag is held at.
    let stopWaiting = () => {};
    const handle = window.setTimeout(() => {
      stopWaiting = whenScrollBarFree(() => {
        slice.current.started = performance.now();
        setCount((current) => Math.min(total, current + slice.current.size));
      });
    }, 0);
    return () => {
      window.clearTimeout(handle);
      stopWaiting();
    };
  }, [count, wanted, total]);
  return wanted;
}
