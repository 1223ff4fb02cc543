// Loopback HTTP servers for the browser tests: the built page, and the product
// web host's launcher release-notes pages.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        close: () =>
          new Promise((done) => {
            server.closeAllConnections();
            server.close(() => done());
          }),
      });
    });
  });
}

export function startStaticServer(root) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return listen(server);
}

// pages: version -> { status, body } or { drop: true } (connection closed
// without an answer, as when the network is gone). files: other paths the host
// serves, path -> { type, body }.
export function startChangelogServer(pages, files = {}) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (Object.hasOwn(files, path)) {
      res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': files[path].type }).end(files[path].body);
      return;
    }
    const match = /^\/downloads\/changelogs\/launcher-v(.+)\.html$/.exec(path);
    const page = match ? pages[decodeURIComponent(match[1])] : undefined;
    if (page?.drop) {
      req.socket.destroy();
      return;
    }
    // The page is served from another origin, as the launcher's own scheme is.
    const headers = { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/html; charset=utf-8' };
    if (!page) {
      res.writeHead(404, headers).end('<html><body><h1>Not found</h1></body></html>');
      return;
    }
    res.writeHead(page.status ?? 200, headers).end(page.body);
  });
  return listen(server);
}
