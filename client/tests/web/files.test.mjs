// A shared folder against web pages of other origins, in a real browser: a file server ("qix
// files-serve --root") shares a script and an image; a page of another site (localhost, while the
// share is 127.0.0.1) and one of another port of the share's own address embed them. Neither
// runs the script nor learns the image (the browser is the user's, so the file server's owner
// check lets it by); a link that the user follows from such a page still opens the file, and the
// share's own page still shows its image.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { QIX, browser, removeRoot, tempRoot, watch } from './harness.mjs';

// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');

let root, server, share, other, context, page;
const errors = [];

// The attacker's page: it embeds the share's script and image and reports what it learnt.
function attackerPage(shareUrl) {
  return `<!doctype html><meta charset=utf-8><title>other</title>
<a id=go href="${shareUrl}hello.txt">a link</a>
<script>
window.results = {};
const s = document.createElement('script');
s.src = '${shareUrl}config.js';
s.onload = () => { window.results.script = 'ran:' + String(window.leaked); };
s.onerror = () => { window.results.script = 'blocked'; };
document.head.appendChild(s);
const i = new Image();
i.onload = () => { window.results.image = 'size:' + i.naturalWidth + 'x' + i.naturalHeight; };
i.onerror = () => { window.results.image = 'blocked'; };
i.src = '${shareUrl}pic.png';
</script>`;
}

before(async () => {
  root = tempRoot();
  const dir = join(root, 'share');
  mkdirSync(dir);
  writeFileSync(join(dir, 'config.js'), "window.leaked = 'the secret';\n");
  writeFileSync(join(dir, 'pic.png'), PNG);
  writeFileSync(join(dir, 'hello.txt'), 'hello\n');
  writeFileSync(join(dir, 'page.html'), '<!doctype html><img id=own src="pic.png">');
  server = spawn(QIX, ['files-serve', '--root', dir], {
    cwd: root, stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: root, XDG_CONFIG_HOME: join(root, 'config') },
  });
  share = await new Promise((resolve, reject) => {
    let out = '', err = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = /^(http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(out);
      if (m) resolve(m[1]);
    });
    server.stderr.on('data', (d) => { err += d; });
    server.on('exit', () => reject(new Error('qix files-serve ended:\n' + err)));
  });
  other = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackerPage(share));
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  context = await browser(root);
  page = context.pages()[0] || (await context.newPage());
  await watch(page, errors);
});

after(async () => {
  if (context) await context.close();
  if (other) other.close();
  if (server) server.kill('SIGTERM');
  if (root) removeRoot(root);
});

async function embedded(origin) {
  await page.goto(origin + '/');
  await page.waitForFunction(() => window.results.script && window.results.image);
  return page.evaluate(() => window.results);
}

test('a page of another site runs no shared script and learns no shared image', async () => {
  const port = other.address().port;
  assert.deepEqual(await embedded('http://localhost:' + port), { script: 'blocked', image: 'blocked' });
  // Another port of the share's own address is the same site, but not the same origin.
  assert.deepEqual(await embedded('http://127.0.0.1:' + port), { script: 'blocked', image: 'blocked' });
  // The user following a link from it still gets the file.
  await page.goto('http://localhost:' + port + '/');
  await Promise.all([page.waitForURL(share + 'hello.txt'), page.click('#go')]);
  assert.equal((await page.textContent('body')).trim(), 'hello');
});

test("the share's own page still shows its image", async () => {
  await page.goto(share + 'page.html');
  await page.waitForFunction(() => document.getElementById('own').complete);
  assert.equal(await page.evaluate(() => document.getElementById('own').naturalWidth), 1);
  // Only the refused loads of the other pages were logged.
  for (const e of errors.splice(0))
    assert.match(e, /^console: Failed to load resource/);
});
