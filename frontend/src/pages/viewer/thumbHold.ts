// Whether the user holds the thumb of a column's scroll bar: work that would
// change the column's height where nothing can make up for it waits until
// the thumb is let go (see steadyDrag).
let heldColumns = 0;
const releaseWaiters = new Set<() => void>();

/** Whether a scroll bar thumb of a held column is being dragged. */
export function scrollBarHeld(): boolean {
  return heldColumns > 0;
}

/**
 * Runs `callback` once no thumb is held (at once when none is); answers the
 * function that cancels it.
 */
export function whenScrollBarFree(callback: () => void): () => void {
  if (!scrollBarHeld()) {
    callback();
    return () => {};
  }
  const waiter = () => callback();
  releaseWaiters.add(waiter);
  return () => {
    releaseWaiters.delete(waiter);
  };
}

/** A column's thumb is taken. */
export function thumbTaken(): void {
  heldColumns += 1;
}

/** A column's thumb is let go: once none is held, what waited runs. */
export function thumbLetGo(): void {
  heldColumns -= 1;
  if (heldColumns > 0) return;
  const waiters = [...releaseWaiters];
  releaseWaiters.clear();
  waiters.forEach((waiter) => waiter());
}
