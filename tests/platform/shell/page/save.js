// Saves a file the way the front end saves an export: the save dialog, then
// the file's bytes with its path in a header; then tries a second write.
(function () {
  'use strict';
  var bridge = window.__QUENDREL__;
  var report = {};
  function settle(promise) {
    return promise.then(function (value) { return {resolved: value}; },
                        function (value) { return {rejected: value}; });
  }
  function write(path, text) {
    return settle(bridge.invoke('plugin:fs|write_file', new TextEncoder().encode(text),
                                {headers: {path: encodeURIComponent(path), options: '{}'}}));
  }
  bridge.invoke('plugin:dialog|save', {
    options: {defaultPath: 'export.md', filters: [{name: 'Markdown', extensions: ['md']}]}
  }).then(function (path) {
    report.path = path;
    return write(path, '# Saved from the page\n');
  }).then(function (first) {
    report.first = first;
    return write(report.path, 'again');
  }).then(function (second) {
    report.second = second;
    return bridge.invoke('page_report', report);
  });
})();
