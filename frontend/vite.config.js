import { defineConfig } from 'vite';
import { contentSecurityPolicyPlugin } from './src/contentSecurityPolicy.js';
import { webHostFromEnv } from './src/host.js';

// The product web host is one build setting shared with the launcher core; the
// page derives its changelog, website and support addresses from it.
const webHost = webHostFromEnv(process.env.VAELMOOR_WEB_HOST);

export default defineConfig({
  // The launcher serves the page from its own scheme with assets under /assets/.
  base: '/',
  define: {
    __VAELMOOR_WEB_HOST__: JSON.stringify(webHost),
  },
  plugins: [contentSecurityPolicyPlugin(webHost)],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // Every asset stays a file under /assets/ (the logo included), never a data: URL.
    assetsInlineLimit: 0,
    // The launcher's web view is a current engine; nothing older is targeted.
    target: 'es2022',
    // One style sheet: the icon set's rules first, then the page's own.
    cssCodeSplit: false,
  },
});
