import { describe, expect, it } from 'vitest';

import { NO_FAVORITE_CHANGES, favoriteAfter, withFavoriteChange } from './favoriteChanges';

describe('a favourite read beside the changes made', () => {
  it('gives way to a change of its conversation made after the read began, not before, nor of another', () => {
    const before = NO_FAVORITE_CHANGES.last;
    const starred = withFavoriteChange(NO_FAVORITE_CHANGES, 'a', true);
    // Read before the star, answered after it: the star's value shows.
    expect(favoriteAfter(starred, 'a', false, before)).toBe(true);
    // Read after it: the read is newer than anything the page did.
    expect(favoriteAfter(starred, 'a', false, starred.last)).toBe(false);
    // Another conversation's change says nothing of this one.
    expect(favoriteAfter(starred, 'b', false, before)).toBe(false);
    // A change taken back (it failed) is the latest for its conversation.
    const undone = withFavoriteChange(starred, 'a', false);
    expect(favoriteAfter(undone, 'a', true, starred.last)).toBe(false);
    expect(starred.byId.get('a')).toEqual({ value: true, at: 1 });
  });
});
