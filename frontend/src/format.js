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

// "42% - 1.5 MB/s (1m 35s)"
export function progressText(percent, speedBytes, etaSeconds) {
  let text = `${Math.round(percent)}%`;
  if (speedBytes > 0) text += ` - ${formatBytes(speedBytes)}/s`;
  if (etaSeconds > 0 && etaSeconds < ONE_DAY_SECONDS) text += ` (${formatDuration(etaSeconds)})`;
  return text;
}

function numberOrZero(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

// A progress report is the core's object or, from older cores, a bare percentage.
export function readProgress(payload) {
  if (typeof payload === 'number') return { percent: numberOrZero(payload), speedBytes: 0, etaSeconds: 0 };
  const report = payload ?? {};
  return {
    percent: numberOrZero(report.percent),
    speedBytes: numberOrZero(report.speedBytes),
    etaSeconds: numberOrZero(report.etaSeconds),
  };
}
