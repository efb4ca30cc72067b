// The favourites the page changed, each with its place in the order of the
// changes. A viewer's flag read before a change of its conversation (its
// answer may come after the change's, or it was read on another page) gives
// way to the change; a flag read after the last change is taken as read.
export interface FavoriteChange {
  value: boolean;
  at: number;
}

export interface FavoriteChanges {
  // The place of the latest change: a read notes it when it begins.
  readonly last: number;
  readonly byId: ReadonlyMap<string, FavoriteChange>;
}

export const NO_FAVORITE_CHANGES: FavoriteChanges = { last: 0, byId: new Map() };

export function withFavoriteChange(changes: FavoriteChanges, sessionId: string, value: boolean): FavoriteChanges {
  const at = changes.last + 1;
  return { last: at, byId: new Map(changes.byId).set(sessionId, { value, at }) };
}

// The flag to show for a conversation whose flag read `read`, begun when
// `since` was the latest change.
export function favoriteAfter(changes: FavoriteChanges, sessionId: string, read: boolean, since: number): boolean {
  const change = changes.byId.get(sessionId);
  return change !== undefined && change.at > since ? change.value : read;
}
