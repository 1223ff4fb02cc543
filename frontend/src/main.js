import '@fortawesome/fontawesome-free/css/fontawesome.css';
import '@fortawesome/fontawesome-free/css/solid.css';
import '@fortawesome/fontawesome-free/css/brands.css';
import './style.css';
import logoUrl from './assets/logo.png';

import { App, reasonText } from './bridge.js';
import { byId } from './dom.js';
import { communityLinks } from './host.js';
import { createLauncherChangelog } from './launcherChangelog.js';
import { PATCH_NOTES_VERSION, patchNotesMarkup, screenMarkup } from './markup.js';
import { keepAnimationsOnGrid, restBehindDialogs } from './motion.js';
import { createParticles } from './particles.js';
import { createProgressArea } from './progress.js';
import { createSettings } from './settings.js';

// Build setting: the product web host, without a trailing slash.
const WEB_HOST = __VAELMOOR_WEB_HOST__;

const DELAYS = {
  checkForUpdates: 1000,
  checkLauncherUpdate: 2000,
  upToDate: 2000,
  launcherButtons: 2000,
  verifyButton: 3000,
  cancelled: 3000,
  gameRunning: 5000,
  diskSpace: 8000,
};

const COMMUNITY_BUTTON_KEYS = {
  discordLink: 'discord',
  twitterLink: 'twitter',
  patreonLink: 'patreon',
  websiteLink: 'website',
  supportLink: 'support',
};

function wireWindowAndGame(progress) {
  byId('playBtn').addEventListener('click', () => {
    App.LaunchGame().catch((error) => {
      const reason = reasonText(error);
      console.error('Launch error:', reason);
      progress.setStatus(`Launch error: ${reason}`);
    });
  });
  byId('closeBtn').addEventListener('click', () => App.CloseWindow().catch(() => {}));
  byId('minimizeBtn').addEventListener('click', () => App.MinimizeWindow().catch(() => {}));
  const links = communityLinks(WEB_HOST);
  for (const [id, key] of Object.entries(COMMUNITY_BUTTON_KEYS)) {
    byId(id).addEventListener('click', () => App.OpenURL(links[key]).catch(() => {}));
  }
}

function showStartupStatus(status, { progress, versions, launcherChangelog, settings }) {
  progress.showInitialStatus(status.status);
  settings.showLauncherUpdateFailure(status);
  byId('launcherVersionDisplay').textContent = `Launcher v${status.launcherVersion}`;
  versions.known = status.launcherVersion;
  byId('changelogVersion').textContent = PATCH_NOTES_VERSION;
  byId('changelogContent').innerHTML = patchNotesMarkup();
  launcherChangelog.openIfUnseen(status.launcherVersion);
}

function start() {
  byId('app').innerHTML = screenMarkup(logoUrl);

  const versions = { known: null };
  const progress = createProgressArea({ delays: DELAYS });
  const launcherChangelog = createLauncherChangelog({ host: WEB_HOST, versions });
  const settings = createSettings({ delays: DELAYS, versions, launcherChangelog });

  // A rejected first status leaves the initial texts in place.
  const firstStatus = App.GetStatus();
  progress.listen();
  progress.wire();
  settings.wire();
  launcherChangelog.wire();
  wireWindowAndGame(progress);

  setTimeout(() => App.CheckForUpdates().catch(() => {}), DELAYS.checkForUpdates);
  setTimeout(() => {
    App.CheckLauncherUpdateAvailable()
      .then((available) => {
        if (available) settings.announceLauncherUpdate();
      })
      .catch((error) => console.log('Launcher update check failed:', reasonText(error)));
  }, DELAYS.checkLauncherUpdate);

  const grid = keepAnimationsOnGrid();
  const blurringDialogs = [byId('launcherChangelogModal'), byId('cancelModal')];
  restBehindDialogs(document.querySelector('.launcher'), blurringDialogs, grid);
  createParticles(byId('particles'));

  firstStatus
    .then((status) => showStartupStatus(status, { progress, versions, launcherChangelog, settings }))
    .catch(() => {});
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
