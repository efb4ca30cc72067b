// Drives the shell from the page and reports what it saw to the test.
(function () {
  'use strict';
  var bridge = window.__QUENDREL__;
  var report = {
    desktop: window.__QUENDREL_DESKTOP__ === true,
    inlineScriptRan: window.inlineScriptRan === true,
    width: window.innerWidth,
    height: window.innerHeight,
    location: location.href
  };
  function settle(promise) {
    return promise.then(function (value) { return {resolved: value}; },
                        function (value) { return {rejected: value}; });
  }
  var received = new Promise(function (resolve) {
    var handler = bridge.registerCallback(function (event) { resolve(event); });
    bridge.invoke('plugin:event|listen', {event: 'test://ping', target: {kind: 'Any'}, handler: handler})
        .then(function (id) {
          report.listenerId = id;
          return bridge.invoke('ready_for_event', {});
        });
  });
  Promise.all([
    settle(bridge.invoke('list_sessions', {query: {offset: 0, limit: 30}})),
    settle(bridge.invoke('no_such_command', {})),
    settle(bridge.invoke('plugin:shell|open', {path: '/'})),
    settle(bridge.invoke('echo_bytes', new Uint8Array([0, 1, 2, 255]), {headers: {Path: '%2Ftmp%2Fx'}})),
    received,
    settle(bridge.invoke('large_answer', {})),
    settle(bridge.invoke('large_refusal', {}))
  ]).then(function (results) {
    report.sessions = results[0];
    report.unknown = results[1];
    report.denied = results[2];
    report.bytes = results[3];
    report.event = results[4];
    report.large = results[5];
    report.largeRefusal = results[6];
    document.getElementById('status').textContent = 'Every call was answered';
    // Leaving the app is refused; the address goes to the system browser.
    location.href = 'https://example.invalid/elsewhere';
    return bridge.invoke('page_report', report);
  });
})();
