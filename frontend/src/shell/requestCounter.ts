// A request that can be overtaken carries the counter's value from when it
// started; its answer is applied only while that value is still the latest.
export class RequestCounter {
  private value = 0;

  take(): number {
    this.value += 1;
    return this.value;
  }

  // Makes every earlier ticket stale without starting a request.
  advance(): void {
    this.value += 1;
  }

  isCurrent(ticket: number): boolean {
    return ticket === this.value;
  }
}
