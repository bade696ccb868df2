// Shared helpers of the dashboard's browser tests: starts Debian's chromium headless through
// playwright-core (installed into the build tree), records failures, keeps screenshots.
//
//   node <scenario>.js --base http://127.0.0.1:PORT --modules DIR --chromium PATH --out DIR
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

function parseArgs(argv) {
    const args = {};
    for (let i = 2; i + 1 < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
    return args;
}

const args = parseArgs(process.argv);
const { chromium } = require(path.join(args.modules, 'playwright-core'));

// How long a wait for the page to reach a state may take: generous enough for a sanitized daemon
// and a browser on a few busy cores, and each wait ends as soon as the state is there.
const STATE_WAIT_MS = 60000;

let failures = 0;
function check(condition, what) {
    if (condition) {
        console.log('ok   ' + what);
    } else {
        failures++;
        console.log('FAIL ' + what);
    }
}
function checkEqual(actual, expected, what) {
    const same = JSON.stringify(actual) === JSON.stringify(expected);
    check(same, what + (same ? '' : ' (got ' + JSON.stringify(actual) + ', expected ' + JSON.stringify(expected) + ')'));
}

async function launch() {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kq-chromium-'));
    const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'];
    // --loopback-name NAME: the browser resolves NAME to 127.0.0.1, as a name an attacker points
    // at the daemon's address would (no DNS server involved).
    const loopbackName = args['loopback-name'];
    if (loopbackName) flags.push('--host-resolver-rules=MAP ' + loopbackName + ' 127.0.0.1');
    // A fresh profile folder per run (playwright passes it as --user-data-dir).
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: args.chromium,
        headless: true,
        acceptDownloads: true,
        args: flags,
    });
    // Every action and wait of playwright itself (a click waiting for its element to be visible,
    // enabled and still, a locator's waitFor) gets the room the harness's own waits get: on a
    // busy machine its 30 s default passes before the page is there.
    context.setDefaultTimeout(STATE_WAIT_MS);
    context.setDefaultNavigationTimeout(STATE_WAIT_MS);
    // Nothing leaves the loopback interface: any other host is refused.
    const local = url => /^http:\/\/127\.0\.0\.1[:/]/.test(url.href) ||
        (!!loopbackName && url.hostname === loopbackName && url.protocol === 'http:');
    await context.route(url => !local(url), route => route.abort());
    await context.addInitScript(countPageRequests);
    await context.addInitScript(recordToasts);
    return {
        context,
        async close() {
            await context.close();
            fs.rmSync(profile, { recursive: true, force: true });
        },
    };
}

// Runs in every page before its own scripts: counts the page's requests (fetch, and the reading
// of the answer's body that follows it) until the page has handled their answers. A request
// counts until one more turn of the page's event loop ran after its answer came: time for the
// code awaiting it to render, or to send its next request (loaders chain them), which then
// counts before this one stops counting.
function countPageRequests() {
    let pending = 0;
    const settle = () => setTimeout(() => { pending--; }, 0);
    const track = promise => { pending++; promise.then(settle, settle); return promise; };
    const realFetch = window.fetch;
    window.fetch = function (...args) { return track(realFetch.apply(this, args)); };
    const realJson = Response.prototype.json;
    Response.prototype.json = function () { return track(realJson.call(this)); };
    Object.defineProperty(window, '__kqPendingRequests', { get: () => pending });
}

// Runs in every page before its own scripts: keeps every toast the page shows, in the order
// shown, with its text and class as it came. A success toast goes away by itself after a few
// seconds: on a loaded machine the test may get to its wait after that, and still finds it here.
function recordToasts() {
    const shown = [];
    new MutationObserver(records => {
        for (const record of records) {
            if (!record.target || record.target.id !== 'toast-stack') continue;
            for (const node of record.addedNodes) {
                if (node.nodeType === 1 && node.classList.contains('alert')) {
                    shown.push({ text: node.textContent, className: node.className, seen: false });
                }
            }
        }
    }).observe(document, { childList: true, subtree: true });
    Object.defineProperty(window, '__kqToasts', { get: () => shown });
}

// Waits until the page has handled the answer to every request it sent; true when it did within
// `timeoutMs`. The network being idle for a moment says nothing of that on a loaded machine:
// answers are handled later there.
async function waitForPageIdle(page, timeoutMs = STATE_WAIT_MS) {
    // A page that is navigating (a reload) has no count to read until its new document runs.
    const pending = () => page.evaluate(() => window.__kqPendingRequests).catch(() => -1);
    return waitUntil(async () => (await pending()) === 0, timeoutMs);
}

// Opens a dashboard page with its errors recorded: an uncaught script error fails the test, and
// what the browser logs as an error (a failed request among them) is kept in consoleErrors.
async function openPage(context, pagePath, viewport) {
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', e => page.errors.push(e.message));
    page.consoleErrors = [];
    page.on('console', m => {
        if (m.type() === 'error') page.consoleErrors.push(m.text() + (m.location().url ? ' (' + m.location().url + ')' : ''));
    });
    if (viewport) await page.setViewportSize(viewport);
    await page.goto(args.base + pagePath);
    return page;
}

// The two window sizes every layout check runs at.
const SIZES = [{ name: '1440x900', width: 1440, height: 900 }, { name: '390x844', width: 390, height: 844 }];

// Answers a JSON route of the page with a fixed document and records the requests' bodies.
async function fakeRoute(page, pattern, handler) {
    const calls = [];
    await page.route(pattern, async route => {
        const req = route.request();
        const call = { method: req.method(), url: req.url(), body: req.postData() ? JSON.parse(req.postData()) : null };
        calls.push(call);
        // `text`: an answer that is not JSON (a proxy's own page).
        const answer = handler(call) || { status: 200, json: {} };
        await route.fulfill(answer.text !== undefined ? { status: answer.status || 200, contentType: 'text/html', body: answer.text }
            : { status: answer.status || 200, contentType: 'application/json', body: JSON.stringify(answer.json) });
    });
    return calls;
}

// A whole long page takes a while to paint on a small machine running many browsers at once;
// a screenshot is kept for people to look at, never a check, so it gets room.
const kScreenshotTimeoutMs = 120000;

async function screenshot(page, name) {
    if (!args.out) return;
    fs.mkdirSync(args.out, { recursive: true });
    await page.screenshot({ path: path.join(args.out, name + '.png'), fullPage: true, timeout: kScreenshotTimeoutMs });
}

// Waits for a toast with `text` that no earlier wait has seen, marks it seen and returns its text
// and class as it was shown. The page's log of toasts is read (recordToasts), not the toasts on
// screen: a success goes away by itself after a few seconds, which a loaded machine can pass
// before the wait begins. An action that repeats an earlier one's message (two tenants created
// in a row) waits for its own toast, not for the one from before.
async function waitForToast(page, text) {
    const toast = await page.waitForFunction(text => {
        const entry = window.__kqToasts.find(t => !t.seen && t.text.includes(text));
        if (!entry) return null;
        entry.seen = true;
        return { text: entry.text, className: entry.className };
    }, text, { timeout: STATE_WAIT_MS, polling: 50 });
    return toast.jsonValue();
}

// The page's controls that a shown toast covers, as "toast text: control" lines (none: []): a
// toast counts where the band shows it (not where it is scrolled away). A control counts where
// it can be clicked: a part of it under a toast that the browser's hit
// test finds (a link scrolled out of the sidebar is not there to click).
async function controlsUnderToasts(page) {
    return page.evaluate(() => {
        const toasts = Array.from(document.querySelectorAll('#toast-stack .alert'));
        const controls = Array.from(document.querySelectorAll('button, input, select, textarea, a[href], .switch'))
            .filter(c => !c.closest('#toast-stack'));
        const covered = [];
        const band = document.getElementById('toast-stack');
        const shown = band ? band.getBoundingClientRect() : null;
        for (const toast of toasts) {
            // Only the part of a toast inside the band is there: the band scrolls the others.
            const r = toast.getBoundingClientRect();
            const t = { left: Math.max(r.left, shown.left), right: Math.min(r.right, shown.right),
                        top: Math.max(r.top, shown.top), bottom: Math.min(r.bottom, shown.bottom) };
            if (t.left >= t.right || t.top >= t.bottom) continue;
            for (const control of controls) {
                const c = control.getBoundingClientRect();
                if (!c.width || !c.height) continue;
                const left = Math.max(t.left, c.left), right = Math.min(t.right, c.right);
                const top = Math.max(t.top, c.top), bottom = Math.min(t.bottom, c.bottom);
                if (left >= right || top >= bottom) continue;
                const under = document.elementsFromPoint((left + right) / 2, (top + bottom) / 2);
                if (under.some(e => e === control || control.contains(e))) {
                    covered.push(toast.textContent.slice(0, 40) + ': ' + control.outerHTML.slice(0, 80));
                }
            }
        }
        return covered;
    });
}

// Waits until `condition()` holds (checked every 50 ms), at most `timeoutMs`.
async function waitUntil(condition, timeoutMs = STATE_WAIT_MS) {
    const end = Date.now() + timeoutMs;
    while (!(await condition())) {
        if (Date.now() > end) return false;
        await new Promise(resolve => setTimeout(resolve, 50));
    }
    return true;
}

// Turns the daemon's vector storage on at `dir` with the local hashing embedder (no server),
// `extra` merged into the configuration; true when the daemon took it and found its embedder.
async function enableVectorStorage(request, dir, extra = {}) {
    const api = args.base + '/api/v1';
    const config = await (await request.get(api + '/vector/config')).json();
    Object.assign(config, { enabled: true, storage_path: dir }, extra);
    config.embedding.type = 1;  // the local hashing embedder
    config.embedding.dimension = 64;
    if (!(await request.put(api + '/vector/config', { data: config })).ok()) return false;
    // The daemon asks its embedder in the background; until that answer is in, the pages would
    // say the embedder cannot be reached.
    return waitUntil(async () => (await (await request.get(api + '/vector/health')).json()).embedding_available === true);
}

// Runs a scenario; the process exit code tells the C++ test whether every check held.
function run(scenario) {
    (async () => {
        const session = await launch();
        try {
            await scenario(session.context);
        } finally {
            await session.close();
        }
    })().then(() => {
        console.log(failures ? failures + ' check(s) failed' : 'all checks passed');
        process.exit(failures ? 1 : 0);
    }, e => {
        console.log('FAIL scenario threw: ' + (e && e.stack || e));
        process.exit(2);
    });
}

module.exports = { args, SIZES, STATE_WAIT_MS, enableVectorStorage, waitUntil, waitForPageIdle, check, checkEqual, openPage, fakeRoute, screenshot, waitForToast, controlsUnderToasts, run };
