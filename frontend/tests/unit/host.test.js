import { describe, expect, test } from 'vitest';
import { communityLinks, DEFAULT_WEB_HOST, launcherChangelogAddress, webHostFromEnv } from '../../src/host.js';

describe('web host setting', () => {
  test.each([
    [undefined, DEFAULT_WEB_HOST],
    ['', DEFAULT_WEB_HOST],
    ['   ', DEFAULT_WEB_HOST],
    ['https://host.example', 'https://host.example'],
    ['https://host.example/', 'https://host.example'],
    [' http://127.0.0.1:8080// ', 'http://127.0.0.1:8080'],
  ])('%j gives %s', (value, host) => {
    expect(webHostFromEnv(value)).toBe(host);
  });

  test('the default host has no trailing slash', () => {
    expect(DEFAULT_WEB_HOST).toBe('https://www.vaelmoor.com');
  });
});

describe('addresses derived from the host', () => {
  test('website and support live on the host; the others are fixed', () => {
    const links = communityLinks('https://host.example');
    expect(links.website).toBe('https://host.example/');
    expect(links.support).toBe('https://host.example/support');
    for (const key of ['discord', 'twitter', 'patreon']) expect(links[key]).toMatch(/^https:\/\//);
  });

  test.each([
    ['0.7.0', 'https://host.example/downloads/changelogs/launcher-v0.7.0.html'],
    ['1.0.0-beta+2', 'https://host.example/downloads/changelogs/launcher-v1.0.0-beta%2B2.html'],
    ['../../x?y#z', 'https://host.example/downloads/changelogs/launcher-v..%2F..%2Fx%3Fy%23z.html'],
  ])('changelog of %s', (version, address) => {
    expect(launcherChangelogAddress('https://host.example', version)).toBe(address);
  });
});
