// Runs in the head before any stylesheet applies, so the first paint already has the palette of
// the visitor's local hour: dark from 19:00 up to 06:59, light otherwise. Re-run every 15 minutes
// so a page left open turns at dusk and dawn.
(function () {
  'use strict';
  var QUARTER_HOUR_MS = 15 * 60 * 1000;
  function themeForHour(hour) {
    return hour >= 19 || hour < 7 ? 'dark' : 'light';
  }
  function applyTheme() {
    document.documentElement.setAttribute('data-theme', themeForHour(new Date().getHours()));
  }
  applyTheme();
  setInterval(applyTheme, QUARTER_HOUR_MS);
})();
