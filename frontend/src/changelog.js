// Turns a fetched launcher release-notes page into the markup the dialog shows.
import DOMPurify from 'dompurify';

// Only passive markup may come through: no scripts, handlers, frames, forms,
// style rules that could lay themselves over the screen, or script addresses.
// The notes share the document with the screen, so they also lose every name
// the screen's rules and script go by: a class or id of the launcher's own
// would restyle or cover its controls, or stand in for one of them, a label's
// "for" would click a control from inside the notes, and a data attribute such
// as data-drag-region would turn the notes into a handle that moves the window.
const SANITIZE_OPTIONS = {
  ALLOW_DATA_ATTR: false,
  FORBID_TAGS: ['style', 'link', 'meta', 'base', 'form', 'input', 'button', 'textarea', 'select', 'option',
    'iframe', 'frame', 'frameset', 'object', 'embed', 'svg', 'math', 'template', 'dialog'],
  FORBID_ATTR: ['style', 'class', 'id', 'name', 'for', 'target', 'action', 'formaction'],
  ALLOWED_URI_REGEXP: /^(?:https?:|#|\/|\.|[^:]*$)/i,
};

export function sanitizeChangelog(markup) {
  return DOMPurify.sanitize(markup, SANITIZE_OPTIONS);
}

// The release notes run from the first h2 up to (not including) the footer; a
// page without that shape may still hold them in its .container. Returns the
// raw markup, or null when the page has neither.
export function extractChangelog(html) {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const heading = doc.querySelector('h2');
  const footer = doc.querySelector('.footer');
  if (heading && footer) {
    const parts = [];
    for (let node = heading; node && node !== footer; node = node.nextElementSibling) {
      parts.push(node.outerHTML);
    }
    return parts.join('');
  }
  const container = doc.querySelector('.container');
  return container ? container.innerHTML : null;
}
