'use strict';
// A small loopback server for the pages, with the program's exact security
// policy on every response, so the browser enforces what the shell enforces.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:";
const UI_DIR = path.resolve(__dirname, '..');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};
// The ten files the program embeds; nothing else is served.
const ASSETS = new Set(['index.html', 'settings.js', 'style.css', 'boot.js', 'logo.png', 'icons.js', 'wave.js',
  'overlay.html', 'overlay.js', 'overlay.css']);

function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname.replace(/^\/+/, '') || 'index.html';
    res.setHeader('Content-Security-Policy', CSP);
    res.setHeader('Cache-Control', 'no-store');
    if (name === 'favicon.ico') {
      // Browsers ask for it on their own; the pages declare no icon.
      res.writeHead(204);
      res.end();
      return;
    }
    if (!ASSETS.has(name)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    fs.readFile(path.join(UI_DIR, name), (err, data) => {
      if (err) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found');
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

module.exports = { startServer, CSP, UI_DIR };
