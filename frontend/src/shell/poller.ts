// Follows one background task by polling: the next poll starts a fixed delay
// after the previous answer (never two at once); a task that keeps answering
// null has vanished and is let go; a failure is reported once per streak while
// the delay grows, instead of every interval.

export interface PollerOptions<T> {
  poll: () => Promise<T | null>;
  interval: number;
  // Called for each non-null answer; answers whether to go on polling.
  onAnswer: (value: T) => boolean;
  // Called after `vanishAfter` null answers in a row; polling ends.
  onVanished: () => void;
  // Called for the first failure of a streak.
  onFailure: (failure: unknown) => void;
  vanishAfter?: number;
  maxDelay?: number;
  schedule?: (run: () => void, delay: number) => unknown;
  cancel?: (handle: unknown) => void;
}

export class Poller<T> {
  private handle: unknown = null;
  private stopped = false;
  private nulls = 0;
  private failures = 0;

  constructor(private readonly options: PollerOptions<T>) {}

  start(): void {
    this.queue(this.options.interval);
  }

  stop(): void {
    this.stopped = true;
    if (this.handle !== null) (this.options.cancel ?? clearTimeout)(this.handle as number);
    this.handle = null;
  }

  private queue(delay: number): void {
    if (this.stopped) return;
    const schedule = this.options.schedule ?? ((run: () => void, ms: number) => setTimeout(run, ms));
    this.handle = schedule(() => {
      this.handle = null;
      void this.tick();
    }, delay);
  }

  private async tick(): Promise<void> {
    if (this.stopped) return;
    let answer: T | null;
    try {
      answer = await this.options.poll();
    } catch (failure) {
      if (this.stopped) return;
      if (this.failures === 0) this.options.onFailure(failure);
      this.failures += 1;
      const backoff = this.options.interval * 2 ** Math.min(this.failures, 5);
      this.queue(Math.min(backoff, this.options.maxDelay ?? 30_000));
      return;
    }
    if (this.stopped) return;
    this.failures = 0;
    if (answer === null || answer === undefined) {
      this.nulls += 1;
      if (this.nulls >= (this.options.vanishAfter ?? 3)) {
        this.stopped = true;
        this.options.onVanished();
        return;
      }
      this.queue(this.options.interval);
      return;
    }
    this.nulls = 0;
    if (this.options.onAnswer(answer)) this.queue(this.options.interval);
    else this.stopped = true;
  }
}
