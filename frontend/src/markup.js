// The screen's markup, written into #app as one block at start-up.

const COMMUNITY_BUTTONS = [
  { id: 'discordLink', tooltip: 'Join our Discord', icon: 'fa-brands fa-discord', title: 'Discord', subtitle: 'Join our Community' },
  { id: 'twitterLink', tooltip: 'Follow us on X', icon: 'fa-brands fa-x-twitter', title: 'X (Twitter)', subtitle: 'Follow live updates' },
  { id: 'patreonLink', tooltip: 'Support us on Patreon', icon: 'fa-brands fa-patreon', title: 'Patreon', subtitle: 'Become a Founder' },
  { id: 'websiteLink', tooltip: 'Visit the Vaelmoor website', icon: 'fa-solid fa-globe', title: 'Website', subtitle: 'Visit Official Website' },
  { id: 'supportLink', tooltip: 'Need help?', icon: 'fa-solid fa-headset', title: 'Support', subtitle: 'Need Help?' },
];

function communityButton({ id, tooltip, icon, title, subtitle }) {
  return `<button type="button" id="${id}" class="connect-item" title="${tooltip}">
            <i class="${icon}"></i>
            <div class="connect-text">
              <span class="connect-title">${title}</span>
              <span class="connect-subtitle">${subtitle}</span>
            </div>
          </button>`;
}

export function screenMarkup(logoUrl) {
  return `
<div class="launcher">
  <div class="background">
    <div id="particles" class="particles"></div>
  </div>

  <div class="top-bar" data-drag-region>
    <div class="logo-container">
      <img class="logo" src="${logoUrl}" alt="Vaelmoor" draggable="false">
    </div>
    <div class="window-controls" data-no-drag>
      <button type="button" id="settingsBtn" class="control-btn settings-btn" title="Settings">
        <i class="fa-solid fa-gear"></i>
        <span id="updateBadge" class="update-badge"></span>
      </button>
      <button type="button" id="minimizeBtn" class="control-btn minimize-btn" title="Minimize">
        <i class="fa-solid fa-minus"></i>
      </button>
      <button type="button" id="closeBtn" class="control-btn close-btn" title="Close">
        <i class="fa-solid fa-xmark"></i>
      </button>
    </div>
  </div>

  <div id="settingsModal" class="settings-modal">
    <div class="settings-content">
      <div class="settings-header">
        <div>
          <h2>Settings</h2>
          <p id="launcherVersionDisplay" class="launcher-version-display">Launcher v0.0.0</p>
        </div>
        <button type="button" id="closeModalBtn" class="close-modal-btn"><i class="fa-solid fa-xmark"></i></button>
      </div>
      <div class="settings-body">
        <div id="launcherUpdateFailure" class="launcher-update-failure" role="status">
          <p id="launcherUpdateFailureText" class="launcher-update-failure-text"></p>
          <p id="launcherUpdateFailureReason" class="launcher-update-failure-reason"></p>
        </div>
        <button type="button" id="launcherUpdateBtn" class="launcher-update-btn">
          <i class="fa-solid fa-arrow-up-from-bracket"></i><span>Check for Launcher Updates</span>
        </button>
        <div id="updateStatus" class="update-status">
          <p class="update-message">New launcher update available!</p>
          <button type="button" id="applyUpdateBtn" class="apply-update-btn">
            <i class="fa-solid fa-download"></i><span>Update Launcher</span>
          </button>
        </div>
        <button type="button" id="viewChangelogBtn" class="view-changelog-btn">
          <i class="fa-solid fa-scroll"></i><span>View Launcher Changelog</span>
        </button>
        <div class="settings-divider"></div>
        <button type="button" id="verifyFilesBtn" class="verify-files-btn">
          <i class="fa-solid fa-shield-halved"></i><span>Verify Game Files</span>
        </button>
        <p class="verify-description">Check and repair corrupted or missing game files</p>
        <div class="settings-divider"></div>
        <div class="speed-limit">
          <label class="speed-limit-toggle" for="speedLimitToggle">
            <input type="checkbox" id="speedLimitToggle"><span>Limit download speed</span>
          </label>
          <div class="speed-limit-value">
            <input type="number" id="speedLimitInput" min="0.1" step="0.1" value="5" inputmode="decimal" aria-label="Download speed limit in MB/s" disabled>
            <span class="speed-limit-unit">MB/s</span>
          </div>
          <p id="speedLimitNote" class="speed-limit-note" role="status"></p>
        </div>
      </div>
    </div>
  </div>

  <div id="changelogPanel" class="changelog-panel">
    <div class="changelog-header">
      <i class="fa-solid fa-scroll"></i>
      <h3>Vaelmoor Changelog</h3>
      <span id="changelogVersion" class="changelog-version">v0.0.0</span>
    </div>
    <div id="changelogContent" class="changelog-content">
      <p class="changelog-loading">Loading patch notes...</p>
    </div>
  </div>

  <div id="connectPanel" class="connect-panel">
    <h3>Community &amp; Support</h3>
    <div class="connect-items">
      ${COMMUNITY_BUTTONS.map(communityButton).join('\n      ')}
    </div>
  </div>

  <div id="launcherChangelogModal" class="launcher-changelog-modal">
    <div class="launcher-changelog-content">
      <div class="launcher-changelog-header">
        <i class="fa-solid fa-rocket"></i>
        <h2>What's New in Launcher</h2>
        <span id="launcherChangelogVer" class="launcher-changelog-version">v0.0.0</span>
      </div>
      <div id="launcherChangelogBody" class="launcher-changelog-body">
        <p class="launcher-changelog-loading">Loading changelog...</p>
      </div>
      <div class="launcher-changelog-footer">
        <button type="button" id="launcherChangelogDismiss" class="launcher-changelog-dismiss">Got it!</button>
      </div>
    </div>
  </div>

  <div class="bottom-panel">
    <div class="center-panel">
      <div id="progressContainer" class="progress-container">
        <div class="progress-bar">
          <div id="progressFill" class="progress-fill"></div>
          <span id="progressText" class="progress-text">0%</span>
        </div>
        <button type="button" id="pauseBtn" class="pause-btn" disabled><i class="fa-solid fa-pause"></i></button>
        <button type="button" id="cancelBtn" class="cancel-btn" disabled><i class="fa-solid fa-xmark"></i></button>
      </div>
      <div id="cancelModal" class="cancel-modal">
        <div class="cancel-modal-content">
          <h3>Cancel Download?</h3>
          <p>Are you sure you want to cancel the download?</p>
          <p class="warning">Progress will be lost and temporary files will be deleted.</p>
          <div class="cancel-modal-buttons">
            <button type="button" id="cancelModalYes" class="cancel-modal-btn cancel-modal-yes">Yes, Cancel</button>
            <button type="button" id="cancelModalNo" class="cancel-modal-btn cancel-modal-no">No, Continue</button>
          </div>
        </div>
      </div>
      <div id="statusText" class="status-text">Ready to play</div>
    </div>
    <div class="right-panel">
      <button type="button" id="updateBtn" class="update-button">Check for Updates</button>
      <button type="button" id="retryBtn" class="retry-button">
        <i class="fa-solid fa-rotate-right"></i>Retry Download
      </button>
      <button type="button" id="playBtn" class="play-button"><span>PLAY</span></button>
    </div>
  </div>
</div>`;
}

// The game's release notes for this build, shown in the patch-notes panel.
export const PATCH_NOTES_VERSION = 'Pre-Alpha v0.9';

const PATCH_NOTES = [
  {
    heading: '\u2728 New Features',
    entries: [
      'Character class system with four starting classes and class skills',
      'New weapon: the Stormcaller Halberd',
      'Statistics interface for the admin console',
      'Walk animations for all playable characters',
    ],
  },
  {
    heading: '\u{1F527} Improvements',
    entries: [
      'Rebalanced item statistics for weapons and armour',
      'Sharper, more consistent item icons',
      'Clearer console logging for server events',
      'Admin panel: faster search and tidier layout',
    ],
  },
  {
    heading: '\u{1F41B} Bug Fixes',
    entries: [
      'Fixed animations freezing after a dodge roll',
      'Fixed item statistics not updating after an upgrade',
      'Fixed loot occasionally dropping below the ground',
      'Fixed client desynchronisation after changing zones',
      'Fixed cloned items appearing after a trade',
    ],
  },
];

export function patchNotesMarkup() {
  return PATCH_NOTES.map(
    ({ heading, entries }) => `<h4>${heading}</h4><ul>${entries.map((entry) => `<li>${entry}</li>`).join('')}</ul>`,
  ).join('');
}
