// The console in headless Chromium, once with the browser's own XSLT and once
// with it switched off (--disable-blink-features=XSLT), where the shell at "/"
// renders the same pages with the JavaScript engine. Every menu page must
// show its title, menu and tables, links and the back button must work, the
// leak page must enable, sort and page, and the history must draw its chart.
// Both paths must show the same text, numbers aside. Screenshots go to OUT.
//
// Then the console as an attacker's page would meet it: every echoed value
// (a login message from the address, leak-site names with '<', an
// environment value) must show as text; an address's "#" naming an action
// or another origin's document, and a page on another port of this machine,
// must change nothing and render nothing foreign; and the console's own
// buttons must keep working under its Content-Security-Policy.
// Usage: node browser_test.js VMHOST OUT
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const test = require('node:test');
const puppeteer = require(path.join(__dirname, '..', 'web', 'node_modules', 'puppeteer-core'));

const [vmhost, outDir] = process.argv.slice(2);
const STEP_TIMEOUT = 20000;
const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const LEAKING_FUNCTION = 'remember_request_record';
// Leaking functions of the host whose names hold markup.
const MARKUP_FUNCTIONS = ['Registry<Entry>::grow', 'Registry<img>::grow'];
// Script that would run if any echoed value became markup.
const PAYLOAD = '<img src=x onerror="window.__pwned=1">';
const ENVIRONMENT_PAYLOAD = 'QV_PAYLOAD';
// Pages whose content has no table until something is switched on.
const PAGES_WITHOUT_TABLES = new Set(['/leak/sites']);

fs.mkdirSync(outDir, { recursive: true });

// Starts `vmhost serve` on a free port and resolves with its URL.
function startHost(t) {
  const host = spawn(vmhost, ['serve', '--port', '0', '--seconds', '600'], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, [ENVIRONMENT_PAYLOAD]: PAYLOAD + ' Registry<Entry>', QV_LONG_VALUE: 'x'.repeat(900) },
  });
  t.after(() => host.kill('SIGTERM'));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('vmhost printed no console line')), STEP_TIMEOUT);
    readline.createInterface({ input: host.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const match = /^console: (http:\/\/127\.0\.0\.1:\d+)\/$/.exec(line);
      match ? resolve(match[1]) : reject(new Error('unexpected line ' + line));
    });
    host.once('exit', (code) => reject(new Error('vmhost exited with ' + code)));
  });
}

async function startBrowser(t, extraFlags) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vmhost-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, '--user-data-dir=' + profile, ...extraFlags],
  });
  t.after(async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  // Refusals of the console's own actions: none may happen.
  page.refusedActions = [];
  page.on('response', (response) => {
    if (response.status() === 403) page.refusedActions.push(response.url());
    if (response.status() >= 400) {
      console.log(`answer ${response.status()}: ${response.url()} ${JSON.stringify(response.request().headers())}`);
    }
  });
  page.on('requestfailed', (request) => console.log(`request failed: ${request.url()}: ${request.failure()?.errorText}`));
  // The console's own pages must never trip its Content-Security-Policy.
  // Chromium itself adds an inline handler to each document its XSLT made
  // and data: images to its XML viewer; the console writes neither.
  page.policyViolations = [];
  page.on('console', (message) => {
    const text = message.text();
    if (!/Content Security Policy/i.test(text) || /inline event handler|'data:image\/svg\+xml/.test(text)) return;
    page.policyViolations.push(`${message.location().url}: ${text}`);
  });
  await page.setViewport({ width: 1200, height: 900 });
  return page;
}

// One way of showing console pages: straight from the server, or through
// the shell at "/" with the page named after "#".
class Console {
  constructor(page, base, mode) {
    Object.assign(this, { page, base, mode });
  }

  // The shell decodes the "#" once, so the target's own escapes are escaped.
  url(target) {
    return this.mode === 'native' ? this.base + target : this.base + '/#' + encodeURI(target);
  }

  async open(target) {
    const first = this.mode === 'shell' && !this.page.url().startsWith(this.base + '/#');
    await this.page.goto(this.url(target));
    if (this.mode === 'shell' && !first) await this.page.reload();
    await this.rendered(target);
  }

  // Waits until the page for target is on screen.
  async rendered(target) {
    try {
      await this.waitRendered(target);
    } catch (error) {
      const at = await this.page.evaluate(() => location.href).catch(() => '?');
      throw new Error(`${target} not shown (at ${at}): ${error.message}`);
    }
  }

  async waitRendered(target) {
    if (this.mode === 'native') {
      await this.page.waitForFunction((t) => location.pathname + location.search === t && document.querySelector('h1'),
        {}, target);
    } else {
      await this.page.waitForFunction((t) => document.documentElement.dataset.rendered === t, {}, target);
    }
  }

  async reload(target) {
    await this.page.reload();
    await this.rendered(target);
  }

  // Runs action, which leads to target: a new document on the native path,
  // a new rendering in the same document through the shell.
  async act(target, action) {
    if (this.mode === 'native') await Promise.all([this.page.waitForNavigation(), action()]);
    else await action();
    await this.rendered(target);
  }

  // An action link (enable, reset): the console redirects the browser back
  // to the page on the native path; the shell fetches it and shows the page again.
  async clickAction(text, shown) {
    const action = () => this.page.$$eval('a.action', (links, wanted) =>
      links.find((a) => a.textContent.trim() === wanted).click(), text);
    if (this.mode === 'native') {
      await Promise.all([this.page.waitForNavigation(), action()]);
    } else {
      // The text may already be there (a reset keeps tracking on): wait for
      // the shell to show the page again, so the next action does not race it.
      await this.page.evaluate(() => delete document.documentElement.dataset.rendered);
      await action();
      await this.page.waitForFunction(() => document.documentElement.dataset.rendered !== undefined);
    }
    try {
      await this.page.waitForFunction((t) => document.body.innerText.includes(t), {}, shown);
    } catch (error) {
      const body = await this.page.evaluate(() => document.body.innerText.slice(0, 300)).catch(() => '?');
      throw new Error(`${text}: "${shown}" not shown; the page says: ${body}`, { cause: error });
    }
  }

  async clickLink(text, target) {
    const links = await this.page.$$('a');
    for (const link of links) {
      if ((await link.evaluate((a) => a.textContent.trim())) === text) {
        // A DOM click: the mouse lands nowhere in documents made by native XSLT.
        await this.act(target, () => link.evaluate((a) => a.click()));
        return;
      }
    }
    assert.fail('no link ' + text);
  }

  text() {
    return this.page.evaluate(() => {
      const copy = document.body.cloneNode(true);
      for (const gone of copy.querySelectorAll('.volatile, footer, style')) gone.remove();
      // A detached copy has no layout, so cells get a separator of their own.
      for (const cell of copy.querySelectorAll('td, th, div, p, h1, h2, a, label, option')) cell.append(' ');
      return copy.textContent;
    });
  }

  async screenshot(name) {
    await this.page.screenshot({ path: path.join(outDir, `${this.mode}-${name}.png`), fullPage: true });
  }
}

// Text without numbers or addresses, which move between two visits.
function steady(text) {
  return text.replace(/0x[0-9a-f]+/g, '#').replace(/-?\d+(\.\d+)?( [KMG]?i?B)?/g, '#').replace(/\s+/g, ' ').trim();
}

async function menu(view) {
  return view.page.$$eval('nav.menu a.tab', (tabs) => tabs.map((a) => ({ name: a.textContent.trim(),
    href: a.getAttribute('href') })));
}

async function checkMenuPages(view, texts) {
  await view.open('/memory');
  const tabs = await menu(view);
  for (const wanted of ['/config/process', '/config/environment_variables', '/web_server', '/leak/sites', '/memory',
    '/memory/history', '/scryvo/sections']) {
    assert.ok(tabs.some((tab) => tab.href === wanted), `menu lacks ${wanted}: ${JSON.stringify(tabs)}`);
  }
  for (const tab of tabs) {
    await view.open(tab.href);
    const shown = await view.page.evaluate(() => ({
      title: document.querySelector('h1')?.textContent.trim(),
      active: [...document.querySelectorAll('nav.menu a.tab.active')].map((a) => a.getAttribute('href')),
      tabs: document.querySelectorAll('nav.menu a.tab').length,
      rows: document.querySelectorAll('main table tr').length,
    }));
    assert.ok(shown.title, `${tab.href}: no title`);
    assert.deepEqual(shown.active, [tab.href], `${tab.href}: active tab`);
    assert.equal(shown.tabs, tabs.length, `${tab.href}: menu`);
    if (!PAGES_WITHOUT_TABLES.has(tab.href)) assert.ok(shown.rows >= 2, `${tab.href}: no table rows`);
    texts[tab.href] = steady(await view.text());
    await view.screenshot(tab.href.slice(1).replace(/\//g, '-'));
  }
}

async function checkLinksAndBack(view) {
  await view.open('/memory');
  await view.clickLink('History', '/memory/history');
  assert.equal(await view.page.$eval('h1', (h) => h.textContent), 'Memory history');
  await view.act('/memory', () => view.page.goBack());
  assert.equal(await view.page.$eval('h1', (h) => h.textContent), 'Memory module');
}

async function checkLogin(view) {
  await view.open('/login');
  assert.equal(await view.page.$eval('h1', (h) => h.textContent), 'Log in');
  assert.equal(await view.page.$$eval('form.login input[name=username], form.login input[name=password]',
    (inputs) => inputs.length), 2);
}

async function checkChart(view) {
  await view.open('/memory/history');
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const lines = await view.page.$$eval('svg.chart polyline', (all) =>
      all.map((p) => p.getAttribute('points').trim().split(/\s+/).length));
    assert.equal(lines.length, 4, 'one line per account and kind');
    if (Math.min(...lines) >= 3) break;
    assert.ok(Date.now() < deadline, 'the chart never got three points: ' + lines);
    await new Promise((r) => setTimeout(r, 1000));
    await view.reload('/memory/history');
  }
}

// The numbers of one column of the site table, top to bottom; byte figures
// are shown in binary units with the exact number in their title.
function column(view, className) {
  return view.page.$$eval(`table.sites tr.site td.${className}`, (cells) =>
    cells.map((c) => Number(c.querySelector('[title]')?.title.split(' ')[0] ?? c.textContent)));
}

// Sites keep counting while the report is written, so a few neighbours may
// have swapped by the time their figures are printed; a sorted column stays
// descending for the most part and starts with its largest value.
function assertDescending(values, what) {
  assert.ok(values.length >= 3, `${what}: fewer than three sites`);
  let ordered = 0;
  for (let i = 1; i < values.length; i++) if (values[i - 1] >= values[i]) ordered++;
  assert.ok(ordered >= 0.8 * (values.length - 1), `${what} not descending: ${values}`);
  assert.equal(values[0], Math.max(...values), `${what} does not start with the largest: ${values}`);
}

async function checkLeakPage(view) {
  await view.open('/leak/sites');
  assert.match(await view.text(), /Tracking is off/);
  await view.clickAction('Enable', 'Tracking is on');
  const leakPage = view.mode === 'native' ? '/leak/sites?type=all&show=0&sort=0' : '/leak/sites';

  const deadline = Date.now() + STEP_TIMEOUT;
  for (const name of [LEAKING_FUNCTION, ...MARKUP_FUNCTIONS]) {
    while (!(await view.text()).includes(name)) {
      assert.ok(Date.now() < deadline, `no site of ${name} appeared`);
      await new Promise((r) => setTimeout(r, 1000));
      await view.reload(leakPage);
    }
  }
  await assertNoMarkupRan(view);
  await view.screenshot('leak-sites-enabled');

  await view.clickLink('alloc count', '/leak/sites?type=all&show=0&sort=3');
  assert.equal(await view.page.$eval('select[name=sort]', (s) => s.value), '3');
  assertDescending(await column(view, 'alloc-count'), 'alloc count');
  await view.clickLink('live bytes', '/leak/sites?type=all&show=0&sort=0');
  assertDescending(await column(view, 'live-bytes'), 'live bytes');

  await view.page.$eval('input[name=stride]', (input) => { input.value = '2'; });
  await view.act('/leak/sites?type=all&show=0&sort=0&start=1&stride=2',
    () => view.page.$eval('form.leak-form button[type=submit]', (button) => button.click()));
  assert.deepEqual(await column(view, 'rank'), [1, 2]);
  await view.clickLink('Next', '/leak/sites?type=all&show=0&sort=0&start=3&stride=2');
  assert.deepEqual(await column(view, 'rank'), [3, 4]);
  await view.clickLink('Previous', '/leak/sites?type=all&show=0&sort=0&start=1&stride=2');
  assert.deepEqual(await column(view, 'rank'), [1, 2]);
  await view.screenshot('leak-sites-paged');

  await view.clickAction('Reset', 'Tracking is on');
  await view.clickAction('Disable', 'Tracking is off');
  if (view.mode === 'native') {
    assert.equal(await view.page.evaluate(() => location.pathname + location.search),
      '/leak/sites?type=all&show=0&sort=0&start=1&stride=2', 'back on the same view');
  }
  assert.deepEqual(view.page.refusedActions, [], 'the console refused its own buttons');
}

// Nothing echoed became markup: no script ran, no element came from a value.
async function assertNoMarkupRan(view) {
  assert.equal(await view.page.evaluate(() => window.__pwned), undefined, 'a value ran as script');
  // The leak page's one image is its flame graph, drawn by the stylesheet.
  assert.equal(await view.page.$$eval('main img:not(.flamegraph), main entry', (found) => found.length), 0,
    'a value became markup');
}

async function checkEchoedValuesAreText(view) {
  const message = PAYLOAD + ' ' + MARKUP_FUNCTIONS[0];
  await view.open('/login?msg=' + encodeURIComponent(message));
  assert.equal(await view.page.$eval('p.error', (p) => p.textContent), message);
  await assertNoMarkupRan(view);
  await view.open('/config/environment_variables');
  const shown = await view.page.$$eval('main tr', (rows, name) =>
    rows.find((row) => row.cells[0]?.textContent === name)?.cells[1]?.textContent, ENVIRONMENT_PAYLOAD);
  assert.equal(shown, PAYLOAD + ' Registry<Entry>');
  await assertNoMarkupRan(view);
  // A long value wraps inside the table instead of widening the page.
  assert.ok(await view.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    'a long environment value widened the page');
}

// Another origin on this machine: it serves the given pages and notes every
// path it was asked for.
async function startOtherSite(t, pages) {
  const asked = [];
  const server = http.createServer((request, response) => {
    asked.push(request.url);
    const page = pages[request.url];
    response.writeHead(page ? 200 : 404, { 'Content-Type': page?.type ?? 'text/plain',
      'Access-Control-Allow-Origin': '*' });
    response.end(page?.body ?? '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return { base: `http://127.0.0.1:${server.address().port}`, port: server.address().port, asked };
}

// The host answers, and whether leak tracking is on, asked as a script would.
async function hostState(base) {
  try {
    const response = await fetch(base + '/leak/sites', { signal: AbortSignal.timeout(5000) });
    return { alive: response.ok, tracking: /<enabled>true<\/enabled>/.test(await response.text()) };
  } catch {
    return { alive: false, tracking: false };
  }
}

async function waitRefused(page, target) {
  await page.waitForFunction((t) => document.documentElement.dataset.refused === t, {}, target);
}

async function checkOtherSitesChangeNothing(view, t) {
  const { base, page } = view;
  const other = await startOtherSite(t, {
    '/evil.xml': { type: 'text/xml', body: '<?xml version="1.0"?><response><header><server><name>Spoofed</name>' +
      '</server></header><content><title>Spoofed page</title></content></response>' },
    '/go': { type: 'text/html', body: `<a id="go" href="${base}/#/breakpoint">console</a>` },
    '/same-site': { type: 'text/html', body: ['/breakpoint', '/leak/enable?value=true', '/leak/reset']
      .map((target) => `<img src="${base}${target}">`).join('') },
  });
  const before = await hostState(base);
  assert.equal(before.alive, true);

  // Another site sends the browser to an action named in the "#".
  await page.goto(other.base + '/go');
  await Promise.all([page.waitForNavigation(), page.click('#go')]);
  await waitRefused(page, '/breakpoint');
  for (const target of ['/leak/enable?value=true', '/./breakpoint', '/%62reakpoint']) {
    await page.goto(base + '/#' + encodeURI(target));
    await page.reload();
    await waitRefused(page, target);
  }
  assert.deepEqual(await hostState(base), before, 'an address changed state');

  // Documents of other origins are never fetched nor shown.
  for (const target of [`//localhost:${other.port}/evil.xml`, `/\\localhost:${other.port}/evil.xml`,
    `http://localhost:${other.port}/evil.xml`]) {
    await page.goto(base + '/#' + encodeURI(target));
    await page.reload();
    await waitRefused(page, target);
    assert.doesNotMatch(await page.evaluate(() => document.body.textContent), /Spoofed/);
  }
  assert.ok(!other.asked.includes('/evil.xml'), 'the shell fetched another origin');

  // A page on another port of this machine is the same site, not the console.
  await page.goto(other.base + '/same-site');
  await page.waitForFunction(() => [...document.images].every((image) => image.complete));
  assert.deepEqual(await hostState(base), before, 'a same-site page changed state');
  assert.deepEqual(page.policyViolations, [], 'the console broke its own policy');
}

const texts = { native: {}, shell: {} };

for (const [mode, flags] of [['native', []], ['shell', ['--disable-blink-features=XSLT']]]) {
  test(`console pages through the ${mode} path`, { timeout: 240000 }, async (t) => {
    const base = await startHost(t);
    const page = await startBrowser(t, flags);
    const view = new Console(page, base, mode);
    if (mode === 'shell') {
      // The browser really lacks XSLT here: a page opened directly stays XML.
      await page.goto(base + '/config/process');
      assert.equal(await page.$('h1'), null, 'XSLT still ran with the feature disabled');
    }
    await t.test('every menu page shows title, menu and tables', () => checkMenuPages(view, texts[mode]));
    await t.test('links navigate and back returns', () => checkLinksAndBack(view));
    await t.test('the login page shows its form', () => checkLogin(view));
    await t.test('the memory history draws its chart', () => checkChart(view));
    await t.test('leak page: enable, sites appear, sort, page, reset', () => checkLeakPage(view));
    await t.test('echoed values render as text', () => checkEchoedValuesAreText(view));
    await t.test('other sites and addresses change nothing', () => checkOtherSitesChangeNothing(view, t));
  });
}

test('both paths show the same text', () => {
  fs.writeFileSync(path.join(outDir, 'texts.json'), JSON.stringify(texts, null, 1));
  assert.deepEqual(Object.keys(texts.shell).sort(), Object.keys(texts.native).sort());
  for (const page of Object.keys(texts.native)) assert.equal(texts.shell[page], texts.native[page], page);
});

// --- Flame graph, baseline and live pages ---

// The flame graph's SVG as the page's image loads it.
function flameGraph(view) {
  return view.page.evaluate(async () => {
    const image = document.querySelector('img.flamegraph');
    return image ? (await fetch(image.src)).text() : '';
  });
}

async function checkFlameGraph(view) {
  await view.open('/leak/sites');
  await view.clickAction('Enable', 'Tracking is on');
  const leakPage = view.mode === 'native' ? '/leak/sites?type=all&show=0&sort=0' : '/leak/sites';
  const deadline = Date.now() + STEP_TIMEOUT;
  while (!(await flameGraph(view)).includes(`<title>vmhost::${LEAKING_FUNCTION}(`)) {
    assert.ok(Date.now() < deadline, `the flame graph never showed ${LEAKING_FUNCTION}`);
    await new Promise((r) => setTimeout(r, 1000));
    await view.reload(leakPage);
  }
  await view.page.waitForFunction(() => document.querySelector('img.flamegraph')?.naturalWidth > 0);
  const placed = await view.page.evaluate(() => {
    const image = document.querySelector('img.flamegraph');
    const table = document.querySelector('table.sites');
    return {
      above: Boolean(image.compareDocumentPosition(table) & Node.DOCUMENT_POSITION_FOLLOWING),
      opens: image.closest('a').getAttribute('href'),
      folded: Boolean(document.querySelector('a[href^="/leak/sites.folded?"]')),
    };
  });
  assert.deepEqual(placed, { above: true, opens: '/leak/flamegraph.svg?type=all&show=0', folded: true });
  await view.screenshot('leak-flamegraph');
}

// Opened as a document, a click on a frame draws the graph from that frame up.
async function checkZoom(view) {
  const svg = view.base + '/leak/flamegraph.svg?type=malloc&show=0';
  await view.page.goto(svg);
  const frame = await view.page.evaluateHandle((name) => [...document.querySelectorAll('g')]
    .find((g) => g.querySelector('title').textContent.startsWith(name))?.querySelector('rect'),
  `vmhost::${LEAKING_FUNCTION}(`);
  assert.ok(frame.asElement(), 'no frame of the leaking function');
  await Promise.all([view.page.waitForNavigation(), frame.asElement().click()]);
  assert.match(view.page.url(), /[?&]root=vmhost%3a%3aremember%5frequest%5frecord/);
  const bottom = await view.page.$eval('g title', (title) => title.textContent);
  assert.match(bottom, new RegExp(`^vmhost::${LEAKING_FUNCTION}\\(.*100\\.00%\\)$`));
  assert.ok(await view.page.$('a text'), 'no way back to all stacks');
}

async function checkBaseline(view) {
  await view.open('/leak/sites');
  await view.clickAction('Set baseline', 'Baseline set');
  await new Promise((r) => setTimeout(r, 1500));
  await view.clickLink('growth bytes', '/leak/sites?type=all&show=0&sort=8');
  assert.equal(await view.page.$eval('select[name=sort]', (s) => s.value), '8');
  assertDescending(await column(view, 'growth-bytes'), 'growth bytes');
  const leaking = await view.page.$$eval('table.sites tr.site', (rows, name) => rows
    .filter((row) => row.querySelector('td.frames').textContent.includes(name))
    .map((row) => Number(row.querySelector('td.growth-bytes [title]').title.split(' ')[0])), LEAKING_FUNCTION);
  assert.ok(leaking.length === 1 && leaking[0] > 0, `the leaking function did not grow: ${leaking}`);
  await view.clickLink('growth count', '/leak/sites?type=all&show=0&sort=9');
  assertDescending(await column(view, 'growth-count'), 'growth count');
  await view.screenshot('leak-growth');
}

// The shell renders a live page again in place: same document, same scroll
// position, new figures.
async function checkLive(view) {
  await view.page.setViewport({ width: 1200, height: 400 });
  await view.open('/memory/history');
  await view.page.click('#qv-live');
  await view.page.evaluate(() => {
    window.sameDocument = true;
    window.scrollTo(0, 120);
  });
  const samples = () => view.page.$eval('table.legend td.volatile', (cell) => cell.textContent);
  const before = await samples();
  await view.page.waitForFunction((was) => document.querySelector('table.legend td.volatile')?.textContent !== was,
    {}, before);
  const after = await view.page.evaluate(() => ({ same: window.sameDocument, y: window.scrollY,
    live: document.querySelector('#qv-live').checked }));
  assert.deepEqual(after, { same: true, y: 120, live: true });
  await view.page.click('#qv-live');
}

for (const [mode, flags] of [['native', []], ['shell', ['--disable-blink-features=XSLT']]]) {
  test(`flame graph, baseline and live pages through the ${mode} path`, { timeout: 240000 }, async (t) => {
    const base = await startHost(t);
    const page = await startBrowser(t, flags);
    const view = new Console(page, base, mode);
    await t.test('the leak page shows the flame graph of the leaking function', () => checkFlameGraph(view));
    await t.test('baseline and sort by growth', () => checkBaseline(view));
    await t.test('a click on a frame zooms', () => checkZoom(view));
    if (mode === 'shell') await t.test('a live page changes its figures without a reload', () => checkLive(view));
  });
}
