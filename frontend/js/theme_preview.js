// Style work previews the page in a plain browser on the loopback host; a
// `theme` query picks the theme before the style sheets load. Loaded as a
// classic script (not a module) so it runs before first paint.
(function applyPreviewTheme() {
  const host = window.location.hostname;
  if (host !== 'localhost' && host !== '127.0.0.1') return;
  const theme = new URLSearchParams(window.location.search).get('theme');
  if (theme === 'light' || theme === 'dark') {
    document.documentElement.setAttribute('data-theme', theme);
  }
})();
