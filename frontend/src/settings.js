// The settings dialog: launcher update check and apply, the launcher changelog,
// game file verification and the download speed limit.
import { App, reasonText } from './bridge.js';
import { byId, hide, ICONS, isShown, setButtonContent, show } from './dom.js';
import { formatLimit } from './format.js';

// "Limit download speed": a checkbox and a number of MB/s (2^20 bytes, as the speeds shown). The core
// holds the limit and saves it; the page asks for it each time the dialog opens.
function createSpeedLimit() {
  const toggle = byId('speedLimitToggle');
  const input = byId('speedLimitInput');
  const note = byId('speedLimitNote');

  const describe = (mbps) => (mbps > 0 ? `Downloads are limited to ${formatLimit(mbps)} MB/s` : 'Downloads are not limited');

  // Calls go to the core one after the other, so the last change the player
  // made is the one that holds, and a read never overtakes a change.
  let queue = Promise.resolve();
  const enqueue = (work) => {
    queue = queue.then(work, work);
    return queue;
  };

  function showLimit(mbps) {
    toggle.checked = mbps > 0;
    input.disabled = !(mbps > 0);
    if (mbps > 0) input.value = formatLimit(mbps);
    note.textContent = describe(mbps);
  }

  // 0 when off, the number when usable, null when the box holds no speed.
  function requested() {
    if (!toggle.checked) return 0;
    const value = Number(input.value);
    return Number.isFinite(value) && value > 0 ? value : null;
  }

  function load() {
    return enqueue(async () => {
      try {
        const mbps = Number(await App.GetDownloadSpeedLimit());
        showLimit(Number.isFinite(mbps) && mbps > 0 ? mbps : 0);
      } catch (error) {
        note.textContent = reasonText(error);
      }
    });
  }

  function apply() {
    input.disabled = !toggle.checked;
    const mbps = requested();
    if (mbps === null) {
      note.textContent = 'Enter a speed in MB/s above 0';
      return queue;
    }
    return enqueue(async () => {
      try {
        await App.SetDownloadSpeedLimit(mbps);
        note.textContent = describe(mbps);
      } catch (error) {
        note.textContent = reasonText(error);
      }
    });
  }

  function wire() {
    toggle.addEventListener('change', apply);
    input.addEventListener('change', apply);
  }

  return { wire, load };
}

export function createSettings({ delays, versions, launcherChangelog }) {
  const modal = byId('settingsModal');
  const badge = byId('updateBadge');
  const updateStatus = byId('updateStatus');
  const launcherUpdateBtn = byId('launcherUpdateBtn');
  const applyUpdateBtn = byId('applyUpdateBtn');
  const verifyFilesBtn = byId('verifyFilesBtn');
  const versionDisplay = byId('launcherVersionDisplay');
  const speedLimit = createSpeedLimit();

  // A launcher update that failed its first start and was put back: the core
  // reports it in the status until a later launcher update has started well.
  function showLauncherUpdateFailure(status) {
    const failure = status?.launcherUpdateFailure;
    if (!failure) return;
    byId('launcherUpdateFailureText').textContent =
      `Launcher update to ${failure.version} failed; still on ${failure.previous}`;
    byId('launcherUpdateFailureReason').textContent = failure.reason ?? '';
    show(byId('launcherUpdateFailure'));
  }

  // A found launcher update stays announced for the rest of the page's life.
  function announceLauncherUpdate() {
    show(badge);
  }

  function restoreLauncherUpdateBtn() {
    setButtonContent(launcherUpdateBtn, ICONS.launcherUpdate, 'Check for Launcher Updates');
    launcherUpdateBtn.disabled = false;
  }

  async function checkLauncherUpdate() {
    launcherUpdateBtn.disabled = true;
    setButtonContent(launcherUpdateBtn, ICONS.spinner, 'Checking...');
    try {
      if (await App.CheckLauncherUpdateAvailable()) {
        show(updateStatus);
        hide(launcherUpdateBtn);
        announceLauncherUpdate();
        return;
      }
      const label = document.createElement('span');
      label.className = 'launcher-up-to-date';
      label.textContent = 'Up to date!';
      launcherUpdateBtn.replaceChildren(label);
    } catch {
      setButtonContent(launcherUpdateBtn, ICONS.failure, 'Check failed');
    }
    setTimeout(restoreLauncherUpdateBtn, delays.launcherButtons);
  }

  async function applyLauncherUpdate() {
    applyUpdateBtn.disabled = true;
    setButtonContent(applyUpdateBtn, ICONS.spinner, 'Updating...');
    // The call answers only when the updater has ended and this launcher is
    // still running: it switched nothing (the core says why on the status
    // line). When it does switch, the launcher closes first and the button
    // keeps saying "Updating..." until then.
    try {
      await App.CheckForLauncherUpdates();
      setButtonContent(applyUpdateBtn, ICONS.success, 'Updater finished');
    } catch (error) {
      console.error('Launcher update failed:', reasonText(error));
      setButtonContent(applyUpdateBtn, ICONS.failure, 'Update failed');
    }
    setTimeout(() => {
      setButtonContent(applyUpdateBtn, ICONS.download, 'Update Launcher');
      applyUpdateBtn.disabled = false;
    }, delays.launcherButtons);
  }

  async function viewChangelog() {
    if (!versions.known) {
      try {
        const status = await App.GetStatus();
        if (status?.launcherVersion) versions.known = status.launcherVersion;
      } catch (error) {
        console.error('Failed to fetch launcher status for changelog:', reasonText(error));
      }
    }
    let version = versions.known;
    if (!version) {
      const text = versionDisplay.textContent;
      const at = text.indexOf('v');
      version = at < 0 ? '' : text.slice(at + 1).trim();
    }
    if (version) launcherChangelog.open(version);
  }

  async function verifyGameFiles() {
    verifyFilesBtn.disabled = true;
    setButtonContent(verifyFilesBtn, ICONS.spinner, 'Verifying...');
    try {
      const repaired = await App.VerifyGameFiles();
      setButtonContent(verifyFilesBtn, ICONS.success, repaired ? 'Game files repaired!' : 'All files verified!');
    } catch {
      setButtonContent(verifyFilesBtn, ICONS.failure, 'Verification failed');
    }
    setTimeout(() => {
      setButtonContent(verifyFilesBtn, ICONS.verify, 'Verify Game Files');
      verifyFilesBtn.disabled = false;
    }, delays.verifyButton);
  }

  function wire() {
    byId('settingsBtn').addEventListener('click', () => {
      show(modal, 'flex');
      speedLimit.load();
      if (isShown(badge)) {
        show(updateStatus);
        hide(launcherUpdateBtn);
      }
    });
    byId('closeModalBtn').addEventListener('click', () => hide(modal));
    modal.addEventListener('click', (event) => {
      if (event.target === modal) hide(modal);
    });
    launcherUpdateBtn.addEventListener('click', checkLauncherUpdate);
    applyUpdateBtn.addEventListener('click', applyLauncherUpdate);
    byId('viewChangelogBtn').addEventListener('click', viewChangelog);
    verifyFilesBtn.addEventListener('click', verifyGameFiles);
    speedLimit.wire();
  }

  return { wire, announceLauncherUpdate, showLauncherUpdateFailure };
}
