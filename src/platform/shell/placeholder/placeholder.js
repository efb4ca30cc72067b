// Until the real front end is built, this page shows that the shell runs and
// that a command answers.
(function () {
  'use strict';
  var bridge = window.__QUENDREL__;
  var mode = document.getElementById('mode');
  var result = document.getElementById('result');
  function show(text) { result.textContent = text; }
  function listSessions() {
    if (!bridge) { show('Open this page from the application to reach its commands.'); return; }
    bridge.invoke('list_sessions', {query: {offset: 0, limit: 30}}).then(
      function (page) { show(JSON.stringify(page, null, 2)); },
      function (failure) { show(typeof failure === 'string' ? failure : JSON.stringify(failure, null, 2)); });
  }
  mode.textContent = window.__QUENDREL_DESKTOP__ ? 'Running in the desktop shell.' : 'Running in a plain browser.';
  document.getElementById('list').addEventListener('click', listSessions);
  listSessions();
})();
