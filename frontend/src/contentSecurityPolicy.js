// The page's content security policy, written into index.html by the build
// (vite.config.js). It guards the screen behind the cleaning of fetched release
// notes: whatever markup gets through runs no script and applies no style of
// its own, and the page talks to no host but the product's.
//
// Everything the page loads is its own (script, style sheet, icon fonts, logo);
// its only request elsewhere is the release-notes fetch from the web host,
// whose notes may show the host's images.

// The origin of the web host setting; a policy source must be a bare origin, so
// a setting that does not make one fails the build instead of the policy.
function webHostOrigin(webHost) {
  let url;
  try {
    url = new URL(webHost);
  } catch {
    throw new Error(`the web host ${JSON.stringify(webHost)} is not an address`);
  }
  if (!/^https?:$/.test(url.protocol) || !/^https?:\/\/[A-Za-z0-9.:[\]-]+$/.test(url.origin)) {
    throw new Error(`the web host ${JSON.stringify(webHost)} has no http(s) origin a policy can name`);
  }
  return url.origin;
}

export function contentSecurityPolicy(webHost) {
  const host = webHostOrigin(webHost);
  return [
    "default-src 'none'",
    "script-src 'self'",
    "style-src 'self'",
    "font-src 'self'",
    `img-src 'self' ${host}`,
    `connect-src ${host}`,
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

// Vite plugin: the policy as the first element of the built page's head, ahead
// of every script and style sheet. The development server injects inline
// styles of its own, so it runs without the policy.
export function contentSecurityPolicyPlugin(webHost) {
  const policy = contentSecurityPolicy(webHost);
  return {
    name: 'vaelmoor-content-security-policy',
    apply: 'build',
    transformIndexHtml() {
      return [
        { tag: 'meta', attrs: { 'http-equiv': 'Content-Security-Policy', content: policy }, injectTo: 'head-prepend' },
      ];
    },
  };
}
