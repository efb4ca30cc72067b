import { renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { useProgressiveCount } from './useProgressiveCount';

describe('useProgressiveCount', () => {
  it('mounts a first handful at once and the rest in slices', async () => {
    const { result } = renderHook(() => useProgressiveCount(500, 0, 8));
    expect(result.current).toBe(8);
    await waitFor(() => expect(result.current).toBe(500));
  });

  it('starts again from its first handful when the list empties (a new query)', async () => {
    const { result, rerender } = renderHook(({ total }) => useProgressiveCount(total, 0, 8), {
      initialProps: { total: 40 },
    });
    await waitFor(() => expect(result.current).toBe(40));
    rerender({ total: 0 });
    expect(result.current).toBe(0);
    rerender({ total: 40 });
    expect(result.current).toBe(8);
    await waitFor(() => expect(result.current).toBe(40));
  });

  it('keeps what it mounted when more come (the next page) and mounts at once what must be reached', async () => {
    const { result, rerender } = renderHook(({ total, atLeast }) => useProgressiveCount(total, atLeast, 8), {
      initialProps: { total: 40, atLeast: 0 },
    });
    await waitFor(() => expect(result.current).toBe(40));
    rerender({ total: 80, atLeast: 41 });
    expect(result.current).toBe(41);
    await waitFor(() => expect(result.current).toBe(80));
  });
});
