// What the back end holds, asked through the same bridge the page uses, so a
// test can name the ids the page puts on its elements.

/** Every catalogued session, newest first. */
export async function allSessions(app) {
  const page = await app.invoke('list_sessions', { query: { offset: 0, limit: 100 } });
  return page.items;
}

/** The catalogued session with this title. */
export async function sessionTitled(app, title) {
  const found = (await allSessions(app)).find((s) => s.title === title);
  if (!found) throw new Error(`no session titled ${title}`);
  return found;
}

/** The session as the viewer gets it (`get_session_view`). */
export async function viewOf(app, title) {
  const summary = await sessionTitled(app, title);
  return app.invoke('get_session_view', { sessionId: summary.session_id });
}

/** The preferences of a first start. */
export const DEFAULT_PREFERENCES = {
  language: 'system',
  theme: 'system',
  display_fields: ['user', 'assistant'],
  sidebar_recent_mode: 'agents_and_directories',
  sidebar_recent_limit: 3,
};

/** Puts the stored preferences back to the defaults between tests. */
export async function resetPreferences(app) {
  await app.invoke('update_ui_preferences', { preferences: DEFAULT_PREFERENCES });
}
