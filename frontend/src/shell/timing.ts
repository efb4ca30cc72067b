// Marks on the page's performance timeline where an answer arrived, so the
// benchmarks can measure from the answer to what is drawn.
export function markTiming(name: string): void {
  if (typeof performance !== 'undefined' && typeof performance.mark === 'function') performance.mark(name);
}
