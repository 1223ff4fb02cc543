// The product web host and the page addresses derived from it. Where each page
// lies below the host is shared with the launcher core and the release tools.
import site from '../../cmake/product_site.json' with { type: 'json' };

export const DEFAULT_WEB_HOST = 'https://www.vaelmoor.com';

// Normalises the build setting: blank means the default, trailing slashes go.
export function webHostFromEnv(value) {
  const host = (value ?? '').trim().replace(/\/+$/, '');
  return host === '' ? DEFAULT_WEB_HOST : host;
}

// Community addresses that do not live on the product host.
const EXTERNAL_LINKS = {
  discord: 'https://discord.gg/vaelmoor',
  twitter: 'https://x.com/vaelmoor',
  patreon: 'https://www.patreon.com/vaelmoor',
};

export function communityLinks(host) {
  return {
    ...EXTERNAL_LINKS,
    website: `${host}/${site.website}`,
    support: `${host}/${site.support}`,
  };
}

// The version is one path segment; escaping keeps an odd version text from
// stepping outside the changelog folder.
export function launcherChangelogAddress(host, version) {
  return `${host}/${site.launcher_notes.replace('{version}', () => encodeURIComponent(version))}`;
}
