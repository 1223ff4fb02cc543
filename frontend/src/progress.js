// The progress area and status line: the bar, its text, the pause and cancel
// buttons, the cancel confirmation, the update/retry buttons, and the core's
// download events that drive them.
import { App, on, STATUSES } from './bridge.js';
import { byId, hide, ICONS, setIcon, show } from './dom.js';
import { progressText, readProgress } from './format.js';

const READY = STATUSES.ready;

export function createProgressArea({ delays }) {
  const fill = byId('progressFill');
  const barText = byId('progressText');
  const status = byId('statusText');
  const pauseBtn = byId('pauseBtn');
  const cancelBtn = byId('cancelBtn');
  const cancelModal = byId('cancelModal');
  const updateBtn = byId('updateBtn');
  const retryBtn = byId('retryBtn');

  let paused = false;
  let downloading = false;
  // The core's download has ended on a lost connection; the page shows it paused until it is
  // resumed or a new one starts.
  let connectionLost = false;

  const setStatus = (text) => {
    status.textContent = text;
  };
  // Plain one-shot timers: a later status is overwritten when one fires.
  const statusLater = (text, ms) => setTimeout(() => setStatus(text), ms);
  const setBar = (percent, text) => {
    fill.style.width = `${percent}%`;
    barText.textContent = text;
  };
  const setControlsEnabled = (enabled) => {
    pauseBtn.disabled = !enabled;
    cancelBtn.disabled = !enabled;
  };
  const resetPauseButton = () => {
    pauseBtn.classList.remove('paused');
    setIcon(pauseBtn, ICONS.pause);
  };
  const stopShimmer = () => fill.classList.remove('animating');
  // Also closes the cancel confirmation: once the download is over its "Yes" would cancel nothing.
  const endDownload = () => {
    downloading = false;
    paused = false;
    connectionLost = false;
    setControlsEnabled(false);
    resetPauseButton();
    stopShimmer();
    hide(cancelModal);
  };

  // The core answers these calls through events, not through the promise.
  const ignoreAnswer = (promise) => promise.catch(() => {});

  // Asked for while a download runs, the core joins it, pause and all; otherwise a new download
  // starts, and what the last one left paused is over.
  const requestDownload = () => {
    if (!downloading || connectionLost) endDownload();
    ignoreAnswer(App.DownloadUpdate());
  };

  const reactions = {
    statusUpdate(text) {
      if (text === STATUSES.upToDate) {
        setStatus('Game version is updated');
        setBar(100, '100%');
        statusLater(READY, delays.upToDate);
        return;
      }
      setStatus(text);
      if (text === READY) setBar(100, '100%');
    },
    updateAvailable(version) {
      setStatus(`Update ${version} found! Downloading...`);
      setBar(0, '0%');
      requestDownload();
    },
    downloadProgress(payload) {
      downloading = true;
      setControlsEnabled(true);
      if (paused) return;
      const { percent, speedBytes, etaSeconds, limitMBps } = readProgress(payload);
      fill.classList.add('animating');
      setBar(percent, progressText(percent, speedBytes, etaSeconds, limitMBps));
      if (percent >= 100) stopShimmer();
    },
    updateComplete() {
      endDownload();
      setBar(100, '100%');
      setStatus('Update complete! Ready to play');
      hide(retryBtn);
      show(updateBtn);
    },
    gameRunningError(text) {
      setStatus(text);
      stopShimmer();
      statusLater(READY, delays.gameRunning);
    },
    diskSpaceError(text) {
      setStatus(text);
      stopShimmer();
      setBar(0, '0%');
      statusLater(READY, delays.diskSpace);
    },
    downloadFailed(text) {
      endDownload();
      hide(updateBtn);
      show(retryBtn);
      console.log('Download failed:', text);
    },
    downloadCancelled() {
      endDownload();
      setBar(0, '0%');
      setStatus('Download cancelled');
      statusLater(READY, delays.cancelled);
    },
    networkLost() {
      paused = true;
      connectionLost = true;
      pauseBtn.disabled = false;
      pauseBtn.classList.add('paused');
      setIcon(pauseBtn, ICONS.play);
      stopShimmer();
      setStatus('Connection lost - Download paused');
      console.log('Network connection lost, download auto-paused');
    },
    verifyStarted() {
      console.log('Game files verification started');
    },
    verifyComplete() {
      console.log('Game files verification completed');
    },
    verifyFailed(text) {
      console.log('Game files verification failed:', text);
    },
  };

  function listen() {
    for (const [name, reaction] of Object.entries(reactions)) on(name, reaction);
  }

  function wire() {
    pauseBtn.addEventListener('click', () => {
      paused = !paused;
      if (paused) {
        pauseBtn.classList.add('paused');
        setIcon(pauseBtn, ICONS.play);
        stopShimmer();
        setStatus('Download paused');
        ignoreAnswer(App.PauseDownload());
      } else {
        pauseBtn.classList.remove('paused');
        setIcon(pauseBtn, ICONS.pause);
        fill.classList.add('animating');
        setStatus('Downloading...');
        connectionLost = false;
        ignoreAnswer(App.ResumeDownload());
      }
    });
    cancelBtn.addEventListener('click', () => {
      if (downloading) show(cancelModal, 'flex');
    });
    byId('cancelModalYes').addEventListener('click', () => {
      hide(cancelModal);
      ignoreAnswer(App.CancelDownload());
    });
    byId('cancelModalNo').addEventListener('click', () => hide(cancelModal));
    cancelModal.addEventListener('click', (event) => {
      if (event.target === cancelModal) hide(cancelModal);
    });
    updateBtn.addEventListener('click', () => ignoreAnswer(App.CheckForUpdates()));
    retryBtn.addEventListener('click', () => {
      hide(retryBtn);
      show(updateBtn);
      setBar(0, '0%');
      setStatus('Retrying download...');
      requestDownload();
    });
  }

  // The first status from the core, answered to GetStatus at start-up.
  function showInitialStatus(text) {
    setStatus(text);
    if (text === READY) setBar(100, '100%');
  }

  return { listen, wire, setStatus, showInitialStatus };
}
