// Work that draws content the user is about to see (a card, a piece of a
// long text), done a few milliseconds at a time so that scrolling and input
// are never held up for long. Queued jobs run first, in order; then the
// sources are asked for their next job each time, so a source can hand out
// what matters most at that moment (what is in view) instead of what was
// asked for first; last, work done ahead of the user (laying out what they
// have not reached yet), only when nothing else is waiting.
type Job = () => void;

/** Hands out jobs one at a time; null when it has none for now. */
export interface DrawSource {
  next(): Job | null;
}

const BUDGET_MS = 8;
const queue: Job[] = [];
const sources = new Set<DrawSource>();
const ahead: Job[] = [];
let scheduled = false;

function take(): Job | null {
  const queued = queue.shift();
  if (queued) return queued;
  for (const source of sources) {
    const job = source.next();
    if (job) return job;
  }
  return ahead.shift() ?? null;
}

function flush(): void {
  scheduled = false;
  const start = performance.now();
  for (let job = take(); job; job = take()) {
    try {
      job();
    } catch (error) {
      // A fault in one job must not stop the drawing of everything else;
      // it is still reported.
      setTimeout(() => {
        throw error;
      }, 0);
    }
    if (performance.now() - start > BUDGET_MS) {
      schedule();
      return;
    }
  }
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
function enqueue(list: Job[], job: Job): () => void {
  list.push(job);
  schedule();
  return () => {
    const at = list.indexOf(job);
    if (at >= 0) list.splice(at, 1);
  };
}

/** Queues drawing work; answers the function that takes it back, if it has not run. */
export const requestDraw = (job: Job): (() => void) => enqueue(queue, job);

/** Queues a job done ahead of the user, after all other drawing; answers the function that takes it back. */
export const requestAheadDraw = (job: Job): (() => void) => enqueue(ahead, job);

/** Asks `source` for jobs from the next slice on; answers the function that stops asking. */
export function drawFrom(source: DrawSource): () => void {
  sources.add(source);
  schedule();
  return () => {
    sources.delete(source);
  };
}

/** A source has new jobs: a slice runs after the next frame. */
export function wakeDraw(): void {
  schedule();
}
