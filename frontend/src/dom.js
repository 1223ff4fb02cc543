// Small helpers for the screen's elements.

export const byId = (id) => document.getElementById(id);

export function show(element, display = 'block') {
  element.style.display = display;
}

export function hide(element) {
  element.style.display = 'none';
}

export function isShown(element) {
  return element.style.display !== 'none' && getComputedStyle(element).display !== 'none';
}

// Button contents are replaced whole: an icon followed by a span with the text.
export function setButtonContent(button, iconClasses, text) {
  const icon = document.createElement('i');
  icon.className = iconClasses;
  const label = document.createElement('span');
  label.textContent = text;
  button.replaceChildren(icon, label);
}

export function setIcon(button, iconClasses) {
  const icon = document.createElement('i');
  icon.className = iconClasses;
  button.replaceChildren(icon);
}

export const ICONS = {
  pause: 'fa-solid fa-pause',
  play: 'fa-solid fa-play',
  spinner: 'fa-solid fa-spinner fa-spin',
  success: 'fa-solid fa-circle-check',
  failure: 'fa-solid fa-circle-exclamation',
  launcherUpdate: 'fa-solid fa-arrow-up-from-bracket',
  download: 'fa-solid fa-download',
  verify: 'fa-solid fa-shield-halved',
};
