// Work that draws content the user is about to see (a card's Markdown), done a
// few milliseconds at a time so that scrolling and input are never held up
// for long.
type Job = () => void;

const BUDGET_MS = 8;
const queue: Job[] = [];
let scheduled = false;

function flush(): void {
  scheduled = false;
  const start = performance.now();
  while (queue.length > 0) {
    const job = queue.shift()!;
    job();
    if (performance.now() - start > BUDGET_MS) break;
  }
  if (queue.length > 0) schedule();
}

// One slice a frame, run just after the frame is drawn: a frame then lays
// out what one slice drew, not what several slices between two frames did.
// A hidden page draws no frames; its slices run one after the other.
function schedule(): void {
  if (scheduled) return;
  scheduled = true;
  if (typeof requestAnimationFrame === 'function' && !document.hidden) {
    requestAnimationFrame(() => setTimeout(flush, 0));
  } else {
    setTimeout(flush, 0);
  }
}

// Answers the function that takes the job back, if it has not run.
export function requestDraw(job: Job): () => void {
  queue.push(job);
  schedule();
  return () => {
    const at = queue.indexOf(job);
    if (at >= 0) queue.splice(at, 1);
  };
}
