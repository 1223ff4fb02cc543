// Release-notes pages of the test web host, by launcher version.

const GOOD = `<!doctype html><html><head><title>Launcher 1.2.0</title>
<script>window.__headScriptRan = true;</script></head>
<body><div class="container">
  <h1>Vaelmoor Launcher</h1>
  <h2>Version 1.2.0</h2>
  loose text between elements
  <!-- a comment between elements -->
  <p>Faster start-up.</p>
  <h3>Fixes</h3>
  <ul><li>Window remembers its place</li><li>Clearer errors</li></ul>
  <div class="footer">Footer text</div>
  <p>After the footer</p>
</div></body></html>`;

const CONTAINER_ONLY = `<!doctype html><html><body>
<h1>Outside the container</h1>
<div class="container"><h3>Container notes</h3><ul><li>Only in the container</li></ul></div>
</body></html>`;

const UNUSABLE = '<!doctype html><html><body><h1>Nothing usable</h1><p>No notes here.</p></body></html>';

const HOSTILE = `<!doctype html><html><body>
<h2>Version 1.5.0</h2>
<p id="hostile-para" onclick="window.__pwned = 'onclick'">Notes <script>window.__pwned = 'script'</script></p>
<img src="x" onerror="window.__pwned = 'onerror'">
<p><a id="js-link" href="javascript:window.__pwned = 'href'">script link</a></p>
<p><a id="web-link" href="https://example.org/notes" target="_blank">web link</a></p>
<p><a id="relative-link" href="more-notes.html">relative link</a></p>
<iframe src="https://example.org/frame"></iframe>
<form action="https://example.org/collect"><input name="q"><button>Send</button></form>
<style>body { display: none; }</style>
<p id="styled" style="position: fixed; inset: 0">styled</p>
<div class="footer"></div>
</body></html>`;

// Notes that borrow the launcher's own names: the settings dialog's class (a
// backdrop over the whole window, above the dialog's footer), a second "Got it!",
// a status line and a play button of their own, a label for the real one, and
// the mark of the window's drag region.
const BORROWED_NAMES = `<!doctype html><html><body>
<h2 id="launcherChangelogVer" class="launcher-changelog-header">Version 1.7.0</h2>
<div class="settings-modal"><p class="launcher-changelog-dismiss">Got it!</p></div>
<p id="statusText" class="status-text">Status from the notes</p>
<h3 class="update-badge">Highlights</h3>
<ul class="connect-items" data-drag-region><li class="particle">A <strong>bold</strong> and an <em>emphasised</em> entry</li></ul>
<ol><li><a id="playBtn" class="play-button" name="updateBtn" href="https://example.org/more">more</a></li></ol>
<p><label for="playBtn">Play now</label></p>
<div class="footer"></div>
</body></html>`;

const LONG = `<!doctype html><html><body><h2>Version 1.6.0</h2>
<h3>Many changes</h3><ul>${Array.from({ length: 80 }, (_, i) => `<li>Change number ${i + 1}</li>`).join('')}</ul>
<div class="footer"></div></body></html>`;

export const CHANGELOG_PAGES = {
  '1.2.0': { body: GOOD },
  '1.3.0': { body: CONTAINER_ONLY },
  '1.4.0': { body: UNUSABLE },
  '1.5.0': { body: HOSTILE },
  '1.6.0': { body: LONG },
  '1.7.0': { body: BORROWED_NAMES },
  '0.0.0': { body: GOOD.replace('Version 1.2.0', 'Version 0.0.0') },
  '7.7.7': { status: 500, body: '<h2>x</h2><div class="footer"></div>' },
  '9.9.9': { drop: true },
};

// What else the web host serves: a script and a style sheet that notes which
// slipped past the cleaning might pull in.
export const HOST_FILES = {
  '/downloads/notes.js': {
    type: 'text/javascript; charset=utf-8',
    body: "(window.__ran ??= []).push('script from the web host');",
  },
  '/downloads/notes.css': {
    type: 'text/css; charset=utf-8',
    body: '.play-button { visibility: hidden; }',
  },
};
