// Whether the page still reaches the application. In a browser tab the bridge
// is HTTP on 127.0.0.1 and the application can go away under the page (it was
// stopped) or come back as another start with another token, which no call of
// this page can carry. Either is one state of the whole page, not a failure
// of whichever call met it first. The window's bridge cannot be lost.

export type ConnectionState = 'connected' | 'lost' | 'replaced';

// The loopback server's answer to a call without its token: the page was
// opened from an earlier start's address.
export const TOKEN_REFUSAL = "The request does not carry this server's token";

// What a call rejects with once the connection is gone: a coded error, so
// every caller words it through the dictionary like any other.
export const CONNECTION_CODES: Record<Exclude<ConnectionState, 'connected'>, string> = {
  lost: 'connection.lost',
  replaced: 'connection.replaced',
};

// How often a lost connection is tried again.
export const PROBE_MS = 2000;

// Which connection state a rejection of the loopback bridge stands for, or
// null for an answer of the application itself. fetch rejects with a
// TypeError when no server answers at all.
export function connectionFailureOf(failure: unknown): Exclude<ConnectionState, 'connected'> | null {
  if (failure === TOKEN_REFUSAL) return 'replaced';
  if (failure instanceof TypeError) return 'lost';
  return null;
}

export function isConnectionFailure(failure: unknown): boolean {
  if (failure === null || typeof failure !== 'object') return false;
  const code = (failure as { code?: unknown }).code;
  return code === CONNECTION_CODES.lost || code === CONNECTION_CODES.replaced;
}

export function connectionError(state: Exclude<ConnectionState, 'connected'>) {
  const message =
    state === 'lost' ? 'The connection to Quendrel was lost' : 'Quendrel was started again with another address';
  return { code: CONNECTION_CODES[state], component: 'page', category: 'network', message, retryable: state === 'lost' };
}

type Listener = () => void;

// The one connection state of the page, with the probe that runs while the
// connection is lost: a call that answers (with anything but the token
// refusal) means the application is back.
export class ConnectionMonitor {
  private state: ConnectionState = 'connected';
  private losses = 0;
  private readonly listeners = new Set<Listener>();
  private probeTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly probe: () => Promise<unknown>,
    private readonly interval = PROBE_MS,
  ) {}

  current(): ConnectionState {
    return this.state;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Taken when a call is sent: which loss (if any) it was sent during.
  ticket(): number {
    return this.state === 'lost' ? this.losses : -1;
  }

  // A call answered: the application is reachable with this page's token.
  // Only a call sent during the present loss tells that; an answer that was
  // on its way before the loss does not.
  answered(ticket: number = this.ticket()): void {
    if (this.state === 'lost' && ticket === this.losses) this.set('connected');
  }

  // A call failed; answers the state it stands for, null when it is an
  // ordinary failure of the application.
  failed(failure: unknown): Exclude<ConnectionState, 'connected'> | null {
    const kind = connectionFailureOf(failure);
    // Another start's server never turns back into this page's own.
    if (kind !== null && this.state !== 'replaced') this.set(kind);
    return kind === null ? null : this.state === 'replaced' ? 'replaced' : kind;
  }

  // Tries the connection now (the "Try again" button).
  retry(): void {
    if (this.state !== 'lost') return;
    this.stopProbe();
    this.runProbe();
  }

  private set(next: ConnectionState): void {
    if (next === this.state) return;
    this.state = next;
    if (next === 'lost') this.losses += 1;
    if (next === 'lost') this.queueProbe();
    else this.stopProbe();
    for (const listener of [...this.listeners]) listener();
  }

  private queueProbe(): void {
    this.stopProbe();
    this.probeTimer = setTimeout(() => this.runProbe(), this.interval);
  }

  private stopProbe(): void {
    if (this.probeTimer !== null) clearTimeout(this.probeTimer);
    this.probeTimer = null;
  }

  private runProbe(): void {
    this.probeTimer = null;
    const ticket = this.ticket();
    this.probe().then(
      () => this.answered(ticket),
      (failure: unknown) => {
        const kind = connectionFailureOf(failure);
        if (kind === 'replaced') this.set('replaced');
        else if (kind === null) this.answered(ticket);
        if (this.state === 'lost' && this.probeTimer === null) this.queueProbe();
      },
    );
  }
}
