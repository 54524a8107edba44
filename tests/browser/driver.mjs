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
//
// Several clients at once, each a context of its own with its own user:
// "clients" (users, url: open a context for each and sign in there at
// url?client=I), "load" (urls, offset, requests, parallel, tries, timeout:
// start the fetches in every client and return at once), "progress" (how many have
// finished so far), "finish" (limit: wait for the load, then what every
// request ended with).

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
function countAsks(target, count) {
  if (kind === 'chromium') {
    target._client().on('Fetch.authRequired', count);
    return () => {};
  }
  // The events of every context: the page's own by its browsing context.
  const id = target.mainFrame()._id;
  const listener = (event) => {
    if (event.isBlocked && event.context === id) {
      count();
    }
  };
  browser.connection.on('network.authRequired', listener);
  return () => browser.connection.off('network.authRequired', listener);
}
let stopCounting = () => {};

async function open({ user, password }) {
  if (context) {
    stopCounting();
    await context.close();
  }
  context = await browser.createBrowserContext();
  page = await context.newPage();
  asked = 0;
  stopCounting = countAsks(page, () => {
    asked += 1;
  });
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

// ---- Several clients at once -----------------------------------------------

let clients = [];

async function closeClients() {
  for (const client of clients) {
    client.stopCounting();
    await client.context.close();
  }
  clients = [];
}

async function openClients({ users, url }) {
  await closeClients();
  for (const { user, password } of users) {
    const own = await browser.createBrowserContext();
    const client = { context: own, page: await own.newPage(), asked: 0, failed: [] };
    client.stopCounting = countAsks(client.page, () => {
      client.asked += 1;
    });
    // What the browser's network layer says of a request that broke.
    client.page.on('requestfailed', (request) => {
      client.failed.push(`${request.url()}: ${request.failure()?.errorText}`);
    });
    await client.page.authenticate({ username: user, password });
    clients.push(client);
  }
  // Everyone signs in at once.
  const answers = await Promise.all(clients.map(async (client, index) => {
    const response = await client.page.goto(`${url}?client=${index}`, { waitUntil: 'load', timeout: 20000 });
    return { status: response ? response.status() : 0, asked: client.asked };
  }));
  return { clients: answers };
}

// In each page: requests fetches, parallel at a time; request N of client
// I goes to urls[(N + I * offset) % urls.length]?client=I&n=N&try=T. A
// fetch that breaks (the connection closed under it, a body shorter than
// its Content-Length, or no answer within timeout ms) is tried again, up to
// tries times; each request keeps the outcome of every try, a status or the
// error's name.
async function load({ urls, offset, requests, parallel, tries: most, timeout }) {
  const run = (urls, offset, client, requests, parallel, most, timeout) => {
    const state = { done: 0, requests: [], finished: false };
    window.loadState = state;
    let next = 0;
    async function one(n) {
      const tries = [];
      while (tries.length < most) {
        try {
          const url = `${urls[(n + client * offset) % urls.length]}?client=${client}&n=${n}&try=${tries.length}`;
          const response = await fetch(url, { cache: 'no-store', signal: AbortSignal.timeout(timeout) });
          const body = await response.arrayBuffer();
          const length = response.headers.get('content-length');
          if (length !== null && Number(length) !== body.byteLength) {
            tries.push('Truncated');
            continue;
          }
          tries.push(response.status);
          break;
        } catch (error) {
          tries.push(error.name);
        }
      }
      return tries;
    }
    async function worker() {
      while (next < requests) {
        const n = next;
        next += 1;
        state.requests[n] = await one(n);
        state.done += 1;
      }
    }
    Promise.all(Array.from({ length: parallel }, worker)).then(() => {
      state.finished = true;
    });
  };
  await Promise.all(clients.map((client, index) => client.page.evaluate(run, urls, offset, index, requests, parallel,
    most, timeout)));
  return {};
}

async function progress() {
  const done = await Promise.all(clients.map((client) => client.page.evaluate(() => window.loadState.done)));
  return { done };
}

async function finish({ limit }) {
  const deadline = Date.now() + limit;
  for (;;) {
    const finished = await Promise.all(clients.map((client) => client.page.evaluate(() => window.loadState.finished)));
    if (finished.every(Boolean) || Date.now() > deadline) {
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const states = await Promise.all(clients.map((client) => client.page.evaluate(() => window.loadState)));
  return {
    clients: states.map((state, index) => ({ ...state, asked: clients[index].asked, failed: clients[index].failed })),
  };
}

const operations = {
  open,
  goto,
  fetch: fetchAll,
  screenshot,
  asked: async () => ({ asked }),
  clients: openClients,
  load,
  progress,
  finish,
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
await closeClients();
await browser.close();
