import { describe, expect, test } from 'vitest';
import { contentSecurityPolicy } from '../../src/contentSecurityPolicy.js';

const directive = (policy, name) => policy.split('; ').find((d) => d.startsWith(`${name} `));

describe('the policy names the web host by its origin', () => {
  // A source with a path would match that one address only, and the notes live below it.
  test.each([
    ['https://www.vaelmoor.com', 'https://www.vaelmoor.com'],
    ['https://cdn.example.com/launcher', 'https://cdn.example.com'],
    ['http://127.0.0.1:47080', 'http://127.0.0.1:47080'],
    ['https://[::1]:8443', 'https://[::1]:8443'],
  ])('%s', (host, origin) => {
    const policy = contentSecurityPolicy(host);
    expect(directive(policy, 'connect-src')).toBe(`connect-src ${origin}`);
    expect(directive(policy, 'img-src')).toBe(`img-src 'self' ${origin}`);
  });

  // A setting that would not make one source, or would add directives of its own, stops the build.
  test.each(['not an address', 'ftp://files.example.com', 'https://a;script-src *.example.com'])('%j is refused', (host) => {
    expect(() => contentSecurityPolicy(host)).toThrow(/web host/);
  });
});
