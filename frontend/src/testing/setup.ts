// Every unit suite waits for what it needs, not for a clock: a component
// drawn on a busy machine (a build beside it, two cores) may take seconds, so
// the waits of Testing Library give it far longer than its 1 s default. A
// wait for something that never comes still fails, only later.
import { configure } from '@testing-library/react';

const ASYNC_WAIT_MS = 15_000;

configure({ asyncUtilTimeout: ASYNC_WAIT_MS });
