// One observer for every card that waits to be drawn: it calls back once an
// element comes within a few screens of the viewport.
type Callback = () => void;

const waiting = new Map<Element, Callback>();
let observer: IntersectionObserver | null = null;

function sharedObserver(): IntersectionObserver | null {
  if (observer) return observer;
  if (typeof IntersectionObserver === 'undefined') return null;
  observer = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        const callback = waiting.get(entry.target);
        waiting.delete(entry.target);
        observer?.unobserve(entry.target);
        callback?.();
      }
    },
    { rootMargin: '1500px 0px' },
  );
  return observer;
}

// Answers the function that stops waiting.
export function nearViewport(element: Element, callback: Callback): () => void {
  const shared = sharedObserver();
  if (!shared) {
    // No observer (a test document): draw at once.
    callback();
    return () => {};
  }
  waiting.set(element, callback);
  shared.observe(element);
  return () => {
    waiting.delete(element);
    shared.unobserve(element);
  };
}
