// Texts of the progress bar: byte form, duration form and the bar text.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'];
const ONE_DAY_SECONDS = 86400;

// Rounds halves upwards (Math.round already does so for the values used here).
function roundToTenths(value) {
  return Math.round(value * 10) / 10;
}

// "1.5 KB", "1 MB", "1024 KB" for 1,048,575: the unit is chosen before rounding.
// Values between 0 and 1 stay in bytes; the largest unit is GB, so 1024 GB and
// more are written in GB as well.
export function formatBytes(value) {
  if (!(value > 0)) return '0 B';
  let index = 0;
  while (index < BYTE_UNITS.length - 1 && value >= 1024 ** (index + 1)) index++;
  return `${roundToTenths(value / 1024 ** index)} ${BYTE_UNITS[index]}`;
}

// "1h 1m", "1m 35s", "0s"; only meaningful for 0 < seconds < one day.
export function formatDuration(seconds) {
  const minutes = Math.floor(seconds / 60);
  const rest = Math.floor(seconds % 60);
  if (minutes > 60) {
    const hours = Math.floor(minutes / 60);
    return `${hours}h ${minutes - 60 * hours}m`;
  }
  if (minutes > 0) return `${minutes}m ${rest}s`;
  return `${rest}s`;
}

// A speed limit as the player set it, in MB/s of 2^20 bytes, as the speed beside it: "5", "7.5", "0.25".
export function formatLimit(megabytesPerSecond) {
  return String(Math.round(megabytesPerSecond * 100) / 100);
}

// "42% - 1.5 MB/s (1m 35s)", and while a speed limit holds
// "42% - 4.8 MB/s (limit 5 MB/s) (1m 35s)".
export function progressText(percent, speedBytes, etaSeconds, limitMBps = 0) {
  let text = `${Math.round(percent)}%`;
  if (speedBytes > 0) text += ` - ${formatBytes(speedBytes)}/s`;
  if (speedBytes > 0 && limitMBps > 0) text += ` (limit ${formatLimit(limitMBps)} MB/s)`;
  if (etaSeconds > 0 && etaSeconds < ONE_DAY_SECONDS) text += ` (${formatDuration(etaSeconds)})`;
  return text;
}

function numberOrZero(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

// A progress report is the core's object or, from older cores, a bare percentage. `limitMBps` is
// the download speed limit in force (0: none).
export function readProgress(payload) {
  if (typeof payload === 'number') return { percent: numberOrZero(payload), speedBytes: 0, etaSeconds: 0, limitMBps: 0 };
  const report = payload ?? {};
  return {
    percent: numberOrZero(report.percent),
    speedBytes: numberOrZero(report.speedBytes),
    etaSeconds: numberOrZero(report.etaSeconds),
    limitMBps: numberOrZero(report.limitMBps),
  };
}
