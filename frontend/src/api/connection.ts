// Whether the page still reaches the application. In a browser tab the bridge
// is HTTP on 127.0.0.1 and the application can go away under the page (it was
// stopped) or come back as another start with another token, which no call of
// this page can carry; and a tab opened at the bare address (a bookmark, a
// second tab) never had a token at all. Each is one state of the whole page,
// not a failure of whichever call met it first. The window's bridge cannot be
// lost.

export type ConnectionState = 'connected' | 'lost' | 'replaced' | 'tokenless';
export type Disconnection = Exclude<ConnectionState, 'connected'>;

// The loopback server's answer to a call without its token: the page was
// opened from an earlier start's address.
export const TOKEN_REFUSAL = "The request does not carry this server's token";

// The loopback bridge's own answer, without asking the server, when the page
// was opened without a token: nothing this page sends can be answered.
export const MISSING_TOKEN = 'The page was opened without its token';

// What a call rejects with once the connection is gone: a coded error, so
// every caller words it through the dictionary like any other.
export const CONNECTION_CODES: Record<Disconnection, string> = {
  lost: 'connection.lost',
  replaced: 'connection.replaced',
  tokenless: 'connection.tokenless',
};

// How often a lost connection is tried again.
export const PROBE_MS = 2000;

// After this many failed tries the page says too that a new start prints a
// new address: the application may be running again elsewhere.
export const NEW_ADDRESS_HINT_AFTER = 2;

// Which connection state a rejection of the loopback bridge stands for, or
// null for an answer of the application itself. fetch rejects with a
// TypeError when no server answers at all.
export function connectionFailureOf(failure: unknown): Disconnection | null {
  if (failure === TOKEN_REFUSAL) return 'replaced';
  if (failure === MISSING_TOKEN) return 'tokenless';
  if (failure instanceof TypeError) return 'lost';
  return null;
}

export function isConnectionFailure(failure: unknown): boolean {
  if (failure === null || typeof failure !== 'object') return false;
  const code = (failure as { code?: unknown }).code;
  return Object.values(CONNECTION_CODES).includes(code as string);
}

const CONNECTION_MESSAGES: Record<Disconnection, string> = {
  lost: 'The connection to Quendrel was lost',
  replaced: 'Quendrel was started again with another address',
  tokenless: 'The page was opened without the address Quendrel printed',
};

export function connectionError(state: Disconnection) {
  return {
    code: CONNECTION_CODES[state],
    component: 'page',
    category: 'network',
    message: CONNECTION_MESSAGES[state],
    retryable: state === 'lost',
  };
}

// Whether the lost page should say that a new start prints a new address:
// once the first tries failed, the application may well have been started
// again on another port, where this page can never follow it.
export function suggestsNewAddress(state: ConnectionState, failedTries: number): boolean {
  return state === 'lost' && failedTries >= NEW_ADDRESS_HINT_AFTER;
}

// Neither another start's server nor a page without a token ever turns into
// a page this application answers.
const isFinal = (state: ConnectionState) => state === 'replaced' || state === 'tokenless';

type Listener = () => void;

// The one connection state of the page, with the probe that runs while the
// connection is lost: a call that answers (with anything but the token
// refusal) means the application is back.
export class ConnectionMonitor {
  private state: ConnectionState = 'connected';
  private losses = 0;
  // Tries of the present loss that found no application.
  private failedTries = 0;
  private checking = false;
  private readonly listeners = new Set<Listener>();
  private probeTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly probe: () => Promise<unknown>,
    private readonly interval = PROBE_MS,
  ) {}

  current(): ConnectionState {
    return this.state;
  }

  triesFailed(): number {
    return this.state === 'lost' ? this.failedTries : 0;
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
  failed(failure: unknown): Disconnection | null {
    const kind = connectionFailureOf(failure);
    if (kind !== null && !isFinal(this.state)) this.set(kind);
    return kind === null ? null : isFinal(this.state) ? (this.state as Disconnection) : kind;
  }

  // Asks at once whether the application still answers, when a sign of
  // its going came without any call failing (the event stream ended): an
  // idle page learns it then, not at the user's next click.
  check(): void {
    if (this.state !== 'connected' || this.checking) return;
    this.checking = true;
    this.probe().then(
      () => {
        this.checking = false;
      },
      (failure: unknown) => {
        this.checking = false;
        this.failed(failure);
      },
    );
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
    if (next === 'lost') {
      this.losses += 1;
      this.failedTries = 0;
      this.queueProbe();
    } else this.stopProbe();
    this.notify();
  }

  private notify(): void {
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
        if (kind === 'lost' && this.state === 'lost' && ticket === this.losses) {
          this.failedTries += 1;
          this.notify();
        } else if (kind !== null && kind !== 'lost') this.set(kind);
        else if (kind === null) this.answered(ticket);
        if (this.state === 'lost' && this.probeTimer === null) this.queueProbe();
      },
    );
  }
}
