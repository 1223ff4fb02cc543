// Runs inside the launcher's real page, after the page's own script (the test host adds it to
// the page's index.html). It checks that the page works under its content security policy
// (bridge calls and events, style sheet, icon font, logo), then puts markup into the page as if
// the cleaning of release notes had let it through, and reports what ran and what the policy
// refused, through App.Report.
const { App } = window.bridge;

const report = (key, value) => App.Report({ key, value: value === undefined ? null : value });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const record = (what) => `(window.__ran ??= []).push('${what}')`;

const refused = [];
document.addEventListener('securitypolicyviolation', (event) => {
  refused.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
});

// Polls until check() gives a value other than undefined, for at most `limit` ms.
async function eventually(check, limit = 20000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = check();
    if (value !== undefined || Date.now() > deadline) return value;
    await sleep(50);
  }
}

async function pageAtWork() {
  const byId = (id) => document.getElementById(id);
  await eventually(() => (byId('launcherVersionDisplay')?.textContent === 'Launcher v0.7.0' ? true : undefined));
  await document.fonts.ready;
  await document.fonts.load('900 18px "Font Awesome 6 Free"');
  const logo = document.querySelector('.logo');
  await eventually(() => (logo.complete ? true : undefined));
  await App.Emit('statusUpdate', 'Heard through the bridge');
  return {
    version: byId('launcherVersionDisplay').textContent,
    status: byId('statusText').textContent,
    playWidth: getComputedStyle(byId('playBtn')).width,
    settingsShown: getComputedStyle(byId('settingsModal')).display,
    iconFont: document.fonts.check('900 18px "Font Awesome 6 Free"'),
    logoWidth: logo.naturalWidth,
  };
}

// Every way notes might run script, restyle the screen or reach another host.
async function hostileNotes() {
  const notes = `
    <script>${record('inline script')}</script>
    <img src="/no-such-image.png" onerror="${record('event handler')}">
    <a href="javascript:${record('script address')}">script address</a>
    <script src="https://scripts.example.invalid/notes.js"></script>
    <style>.play-button { visibility: hidden; }</style>
    <p id="probeCover" style="position: fixed; inset: 0">cover</p>`;
  document.body.append(document.createRange().createContextualFragment(notes));
  document.querySelector('a[href^="javascript:"]').click();
  try {
    window.eval(record('eval'));
  } catch {
    // refused
  }
  try {
    new Function(record('function from text'))();
  } catch {
    // refused
  }
  const elsewhere = await fetch('https://collect.example.invalid/').then(
    () => 'answered',
    () => 'failed',
  );
  const expected = ['script-src', 'script-src-attr', 'script-src-elem', 'style-src-attr', 'style-src-elem', 'connect-src'];
  await eventually(() =>
    expected.every((directive) => refused.some((r) => r.directive === directive)) ? true : undefined,
  );
  return {
    ran: window.__ran ?? [],
    elsewhere,
    refused: [...new Set(refused.map((r) => r.directive))].sort(),
    playVisibility: getComputedStyle(document.getElementById('playBtn')).visibility,
    cover: getComputedStyle(document.getElementById('probeCover')).position,
  };
}

async function run() {
  await report('page', await pageAtWork());
  // Nothing the page did on its own so far was refused.
  await report('pageRefused', [...refused]);
  await report('notes', await hostileNotes());
  await report('ready', true);
}

run().catch((error) => report('crashed', String(error)));
