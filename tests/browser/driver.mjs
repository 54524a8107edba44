// Drives one headless browser for the Python browser tests: one JSON request
// per line on stdin, one JSON answer per line on stdout, in order. The tests
// keep the server side (httpd, its logs, the nonce cache) and the checks; this
// process only does what a person at the browser would do.
//
//   node driver.mjs chromium|firefox EXECUTABLE PROFILE_DIR
//
// Requests: {"op": "open", "user": ..., "password": ...} starts a fresh
// browser context (no cached credentials) with one page that answers
// authentication challenges with those credentials; "goto" (url), "fetch"
// (urls, all at once), "screenshot" (path), "asked" (how often the browser
// has asked for credentials in this context), "close".

import { createInterface } from 'node:readline';
import { mkdirSync } from 'node:fs';
import puppeteer from 'puppeteer-core';

const [kind, executablePath, profileDir] = process.argv.slice(2);
if (!['chromium', 'firefox'].includes(kind) || !executablePath || !profileDir) {
  process.stderr.write('usage: node driver.mjs chromium|firefox EXECUTABLE PROFILE_DIR\n');
  process.exit(2);
}

async function launch() {
  mkdirSync(profileDir, { recursive: true });
  const common = {
    executablePath,
    headless: true,
    // The test makes its own certificate for each run.
    acceptInsecureCerts: true,
    protocolTimeout: 30000,
    dumpio: false,
  };
  if (kind === 'firefox') {
    return puppeteer.launch({
      ...common,
      browser: 'firefox',
      userDataDir: profileDir,
      extraPrefsFirefox: {
        // Nothing but the test's own loopback server is reachable.
        'app.update.enabled': false,
        'browser.safebrowsing.malware.enabled': false,
        'browser.safebrowsing.phishing.enabled': false,
        'network.captive-portal-service.enabled': false,
        'network.connectivity-service.enabled': false,
        // A page on 127.0.0.1 asks for credentials without the warning
        // dialog about a user name in the address.
        'network.auth.confirmAuth.enabled': false,
      },
    });
  }
  // headless: true adds --headless (the current headless mode).
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    // Without these the browser keeps trying hosts that the closed network
    // refuses.
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${profileDir}`,
  ];
  // Chromium's own sandbox does not start as root; an ordinary user keeps it.
  if (process.getuid?.() === 0) {
    args.push('--no-sandbox');
  }
  return puppeteer.launch({ ...common, browser: 'chrome', args });
}

const browser = await launch();
let context = null;
let page = null;
let asked = 0;

// Every time the browser asks for credentials: a 401 it cannot answer from
// its own cache. Chromium reports it over the DevTools protocol, Firefox over
// WebDriver BiDi; puppeteer answers it from page.authenticate(). puppeteer
// has no public event for it, so this listens on its protocol sessions
// (page._client(), browser.connection): the lock file pins the version.
function countAsks(target) {
  if (kind === 'chromium') {
    target._client().on('Fetch.authRequired', () => {
      asked += 1;
    });
  }
}
if (kind === 'firefox') {
  browser.connection.on('network.authRequired', (event) => {
    if (event.isBlocked) {
      asked += 1;
    }
  });
}

async function open({ user, password }) {
  if (context) {
    await context.close();
  }
  context = await browser.createBrowserContext();
  page = await context.newPage();
  asked = 0;
  countAsks(page);
  if (user !== undefined) {
    await page.authenticate({ username: user, password });
  }
  return {};
}

async function goto({ url }) {
  const response = await page.goto(url, { waitUntil: 'load', timeout: 20000 });
  const text = await page.evaluate(() => document.body ? document.body.innerText : '');
  return { status: response ? response.status() : 0, text, asked };
}

async function fetchAll({ urls }) {
  const results = await page.evaluate(async (list) => {
    return Promise.all(list.map(async (url) => {
      const response = await fetch(url, { cache: 'no-store' });
      return { status: response.status, text: await response.text() };
    }));
  }, urls);
  return { results, asked };
}

async function screenshot({ path }) {
  await page.screenshot({ path, fullPage: true });
  return {};
}

const operations = {
  open,
  goto,
  fetch: fetchAll,
  screenshot,
  asked: async () => ({ asked }),
  version: async () => ({ version: await browser.version() }),
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) {
    continue;
  }
  const request = JSON.parse(line);
  if (request.op === 'close') {
    break;
  }
  let answer;
  try {
    const operation = operations[request.op];
    if (!operation) {
      throw new Error(`unknown operation ${request.op}`);
    }
    answer = { ok: true, ...(await operation(request)) };
  } catch (error) {
    answer = { ok: false, error: String(error && error.stack ? error.stack : error) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
await browser.close();
