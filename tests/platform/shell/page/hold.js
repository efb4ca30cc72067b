// Sends a message of about 60 MB, then a small call at once, and measures
// how long the small one takes to be answered: first for a message of one
// long text, then for one of thirty million numbers, whose value would be
// twenty times its text.
(function () {
  'use strict';
  var bridge = window.__QUENDREL__;
  function settle(promise) {
    return promise.then(function (value) { return {resolved: value}; },
                        function (value) { return {rejected: value}; });
  }
  function smallCallAfter(args) {
    var big = settle(bridge.invoke('big', args));
    var sent = performance.now();
    var small = bridge.invoke('small', {}).then(function () { return Math.round(performance.now() - sent); });
    return Promise.all([big, small]);
  }
  var report = {};
  var text = '1,'.repeat(30000000);
  smallCallAfter({text: text}).then(function (results) {
    text = null;
    report.text = results[0];
    report.textMs = results[1];
    return smallCallAfter({numbers: new Array(30000000).fill(1)});
  }).then(function (results) {
    report.numbers = results[0];
    report.numbersMs = results[1];
    return bridge.invoke('page_report', report);
  });
})();
