import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { Poller } from './poller';
import { RequestCounter } from './requestCounter';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('RequestCounter', () => {
  it('applies only the latest request', () => {
    const counter = new RequestCounter();
    const first = counter.take();
    const second = counter.take();
    expect(counter.isCurrent(first)).toBe(false);
    expect(counter.isCurrent(second)).toBe(true);
    counter.advance();
    expect(counter.isCurrent(second)).toBe(false);
  });
});

function poller(answers: Array<unknown>) {
  const events: string[] = [];
  let calls = 0;
  const instance = new Poller<{ active: boolean }>({
    poll: async () => {
      calls += 1;
      const answer = answers.shift();
      if (answer instanceof Error) throw answer;
      return answer as { active: boolean } | null;
    },
    interval: 1200,
    onAnswer: (value) => {
      events.push(value.active ? 'active' : 'done');
      return value.active;
    },
    onVanished: () => events.push('vanished'),
    onFailure: () => events.push('failure'),
  });
  return { instance, events, calls: () => calls };
}

describe('Poller', () => {
  it('polls 1200 ms after each answer and stops when the task ends', async () => {
    const { instance, events, calls } = poller([{ active: true }, { active: false }]);
    instance.start();
    await vi.advanceTimersByTimeAsync(1199);
    expect(calls()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(events).toEqual(['active']);
    await vi.advanceTimersByTimeAsync(1200);
    expect(events).toEqual(['active', 'done']);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls()).toBe(2);
  });

  it('lets go of a task after three null answers in a row', async () => {
    const { instance, events, calls } = poller([null, { active: true }, null, null, null, { active: true }]);
    instance.start();
    await vi.advanceTimersByTimeAsync(1200 * 5);
    expect(events).toEqual(['active', 'vanished']);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls()).toBe(5);
  });

  it('reports a failure once per streak and waits longer while it repeats', async () => {
    const failure = new Error('down');
    const { instance, events, calls } = poller([failure, failure, failure, { active: true }, failure]);
    instance.start();
    await vi.advanceTimersByTimeAsync(1200); // first failure
    expect(events).toEqual(['failure']);
    await vi.advanceTimersByTimeAsync(2400); // second, after twice the interval
    expect(calls()).toBe(2);
    await vi.advanceTimersByTimeAsync(4800); // third
    await vi.advanceTimersByTimeAsync(9600); // answer
    expect(events).toEqual(['failure', 'active']);
    await vi.advanceTimersByTimeAsync(1200); // a new streak is reported again
    expect(events).toEqual(['failure', 'active', 'failure']);
  });

  it('stops at once when told', async () => {
    const { instance, calls } = poller([{ active: true }]);
    instance.start();
    instance.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls()).toBe(0);
  });
});
