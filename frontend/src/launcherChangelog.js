// The "What's New in Launcher" dialog: fetches the release notes of a launcher
// version from the product web host and shows them, or a fallback.
import { App, reasonText } from './bridge.js';
import { extractChangelog, sanitizeChangelog } from './changelog.js';
import { byId, hide, show } from './dom.js';
import { launcherChangelogAddress } from './host.js';

export const SEEN_KEY = 'launcherChangelogSeen';

function paragraph(className, text) {
  const p = document.createElement('p');
  p.className = className;
  p.textContent = text;
  return p;
}

// The web view's storage may be unavailable (an origin without storage); the
// dialog then simply counts as not yet seen.
function readSeenVersion() {
  try {
    return window.localStorage.getItem(SEEN_KEY);
  } catch {
    return null;
  }
}

function storeSeenVersion(version) {
  try {
    window.localStorage.setItem(SEEN_KEY, version);
  } catch {
    // Nothing to do: the dialog opens once more at the next start.
  }
}

async function fetchChangelogMarkup(address) {
  const response = await fetch(address);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const markup = extractChangelog(await response.text());
  if (markup === null) throw new Error('Could not parse changelog');
  return sanitizeChangelog(markup);
}

export function createLauncherChangelog({ host, versions }) {
  const modal = byId('launcherChangelogModal');
  const versionLabel = byId('launcherChangelogVer');
  const body = byId('launcherChangelogBody');
  let shownAddress = null;
  // Two openings may overlap (start-up and the settings button); only the
  // latest one writes the dialog, so header and notes always match.
  let latestRequest = 0;

  async function open(version) {
    const request = ++latestRequest;
    const address = launcherChangelogAddress(host, version);
    versionLabel.textContent = `v${version}`;
    body.replaceChildren(paragraph('launcher-changelog-loading', 'Loading changelog...'));
    let markup = null;
    let failure = null;
    try {
      markup = await fetchChangelogMarkup(address);
    } catch (error) {
      failure = error;
    }
    if (request !== latestRequest) return;
    if (failure) {
      console.error('Failed to load launcher changelog:', reasonText(failure));
      body.replaceChildren(
        paragraph('launcher-changelog-error', `Unable to load changelog for v${version}.`),
        paragraph('launcher-changelog-hint', 'Check the website for details.'),
      );
    } else {
      body.innerHTML = markup;
    }
    shownAddress = address;
    show(modal, 'flex');
  }

  function wire() {
    byId('launcherChangelogDismiss').addEventListener('click', () => {
      hide(modal);
      App.GetStatus()
        .then((status) => {
          const version = status?.launcherVersion;
          if (typeof version !== 'string' || version === '') return;
          versions.known = version;
          storeSeenVersion(version);
        })
        .catch(() => {});
    });
    // Links in the notes must not navigate the launcher's own view: http(s)
    // addresses open in the player's browser, anything else does nothing.
    body.addEventListener('auxclick', (event) => {
      if (event.target instanceof Element && event.target.closest('a')) event.preventDefault();
    });
    body.addEventListener('click', (event) => {
      const link = event.target instanceof Element ? event.target.closest('a') : null;
      if (!link) return;
      event.preventDefault();
      const href = link.getAttribute('href');
      if (!href) return;
      let target;
      try {
        target = new URL(href, shownAddress ?? undefined);
      } catch {
        return;
      }
      if (target.protocol === 'https:' || target.protocol === 'http:') {
        App.OpenURL(target.href).catch(() => {});
      }
    });
  }

  // Opens by itself once per launcher version: until "Got it!" stores it.
  function openIfUnseen(version) {
    if (readSeenVersion() !== version) open(version);
  }

  return { open, wire, openIfUnseen };
}
