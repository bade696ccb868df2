// The NFS page against the daemon's own routes:
//   --case status  the endpoint's real state (/api/v1/nfs/status) beside the Enable switch, with
//                  what starts it (the --nfs option); the switch changes the configuration only
//   --case apply   "Apply & Reload" shows the route's whole answer: its cause and whether the
//                  configuration file was written (--conf FILE: the daemon's --ganesha-conf)
//   --case errors  with nothing configured both tables say so; a port out of range is refused
//                  and its error stays until dismissed, covering no control; so does a long
//                  error toast on every page, at both window sizes
//   --case clients network addresses in the Clients column are never split across lines
//   --case kept-errors  errors stay until closed whatever comes after, and kept errors leave
//                  dialogs and the sidebar their size where they do not lie over them
'use strict';
const fs = require('fs');
const { args, SIZES, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, waitForToast, controlsUnderToasts, run } = require('./harness');

const PAGES = ['/dashboard', '/dashboard/nfs', '/dashboard/storage', '/dashboard/databases', '/dashboard/vector',
    '/dashboard/science', '/dashboard/agents', '/dashboard/virozuzavi'];
// As long as the error that covered the NFS page's buttons.
const LONG_ERROR = ('Failed to apply configuration: the configuration was written, the reload failed ' +
    'because the service could not be reached over its control bus; ').repeat(3).slice(0, 335);
// Far longer than a success toast is shown: time the page's fake clock is moved on by.
const LONG_AFTER_MS = 60000;

async function endpointStatus(context) {
    const api = args.base + '/api/v1';
    const page = await openPage(context, '/dashboard/nfs');
    const badge = page.locator('#nfs-endpoint-status .badge');
    await waitUntil(async () => (await badge.textContent()) !== '-');
    const status = await (await context.request.get(api + '/nfs/status')).json();
    checkEqual(status.running, args['expect-running'] === 'yes', 'the endpoint runs as the daemon was started');
    const want = status.running ? 'Running' : (status.enabled ? 'Stopped' : 'Not running');
    checkEqual(await badge.textContent(), want, 'beside the switch: the endpoint\'s state');
    check((await page.textContent('#nfs-settings .card')).includes('--nfs'), 'the page says the --nfs option starts the endpoint');

    // The switch stores the configuration; the state beside it still follows the endpoint. The
    // switch shows the stored configuration once the page has its answer.
    check(await waitForPageIdle(page), 'NFS page loaded');
    const wasOn = await page.isChecked('#nfs-enabled');
    await page.click('#nfs-enabled + .slider');
    await waitForToast(page, 'NFS configuration saved');
    const config = await (await context.request.get(api + '/nfs/config')).json();
    checkEqual(config.enabled, !wasOn, 'the switch changed the configuration');
    const after = await (await context.request.get(api + '/nfs/status')).json();
    checkEqual(after.running, status.running, 'the switch neither started nor stopped the endpoint');
    // Saving asks the endpoint's state again: its answer is in before the badge is read.
    check(await waitForPageIdle(page), 'NFS page handled the state after saving');
    await waitUntil(async () => (await badge.textContent()) === want);
    checkEqual(await badge.textContent(), want, 'the state beside the switch after saving');
    checkEqual(page.errors, [], 'NFS page without script errors');
    checkEqual(page.consoleErrors, [], 'NFS page without console errors');
    await screenshot(page, 'nfs-status-' + (status.running ? 'running' : 'off'));
    await page.close();
}

async function applyFailure(context) {
    const page = await openPage(context, '/dashboard/nfs');
    check(await waitForPageIdle(page), 'NFS page loaded');
    // The toast is waited for from the click on: it goes away by itself after a few seconds.
    const [response, toast] = await Promise.all([
        page.waitForResponse(r => r.url().endsWith('/api/v1/nfs/apply')),
        waitForToast(page, 'Failed to apply configuration'),
        page.click('button:text-is("Apply & Reload")'),
    ]);
    const reply = await response.json();
    checkEqual(response.status(), 500, 'apply fails without NFS-Ganesha');
    const written = fs.existsSync(args.conf) ? fs.statSync(args.conf).size : 0;
    check(written > 0, 'the configuration file was written (' + written + ' bytes)');
    check(String(reply.error).startsWith('Failed to apply configuration'), 'the route keeps its text: ' + reply.error);
    check(String(reply.error).length > 'Failed to apply configuration'.length, 'the route names the cause');
    check(/written/i.test(String(reply.error)), 'the route says whether the file was written');
    checkEqual(toast.text, String(reply.error), 'the toast shows the route\'s whole answer');
    checkEqual(page.errors, [], 'NFS page without script errors');
    await screenshot(page, 'nfs-apply');
    await page.close();
}

// The table's rows as the texts of their cells, with each cell's column span.
async function tableRows(page, id) {
    return page.$$eval('#' + id + ' tr', rows => rows.map(r => Array.from(r.cells, c => [c.colSpan, c.textContent])));
}

async function errorsStayClearOfControls(context) {
    const api = args.base + '/api/v1';
    // The page's timers run on a clock the test moves on: "stays" is checked without waiting.
    await context.clock.install();
    for (const size of SIZES) {
        const page = await openPage(context, '/dashboard/nfs', { width: size.width, height: size.height });
        check(await waitForPageIdle(page), 'NFS page loaded at ' + size.name);
        checkEqual(await tableRows(page, 'exports-table'), [[[6, 'No exports configured. Click "Add Export" to create one.']]],
            'no exports: the table says so at ' + size.name);
        checkEqual(await tableRows(page, 'mounts-table'), [[[6, 'No remote mounts configured.']]],
            'no mounts: the table says so at ' + size.name);

        await page.fill('#nfs-port', '99999');
        const [response] = await Promise.all([
            page.waitForResponse(r => r.url().endsWith('/api/v1/nfs/config') && r.request().method() === 'PUT'),
            page.click('button:text-is("Save Settings")'),
        ]);
        checkEqual(response.status(), 400, 'port 99999 refused at ' + size.name);
        const toast = await waitForToast(page, response.status() === 400 ? 'Invalid port' : 'NFS configuration saved');
        checkEqual(toast.text, (await response.json()).error, 'the toast shows the route\'s error');
        check(toast.className.includes('alert-danger'), 'as an error');
        checkEqual((await (await context.request.get(api + '/nfs/config')).json()).global.nfs_port, 2049, 'the port stays 2049');

        await page.evaluate(text => showToast(text, 'danger'), LONG_ERROR);
        checkEqual(await controlsUnderToasts(page), [], 'the two error toasts cover no control at ' + size.name);
        await screenshot(page, 'nfs-errors-' + size.name);
        await page.evaluate(() => showToast('NFS configuration saved'));
        await context.clock.runFor(LONG_AFTER_MS);
        const shown = await page.$$eval('#toast-stack .alert', ts => ts.map(t => [t.className, t.textContent]));
        checkEqual(shown.map(t => t[0]), ['alert alert-danger', 'alert alert-danger'], 'the errors stay, the success went away at ' + size.name);
        check(shown.length === 2 && shown[1][1] === LONG_ERROR, 'the long error is shown whole');
        // Each error has its button to dismiss it.
        for (const close of await page.$$('#toast-stack .alert .toast-close')) await close.click();
        checkEqual(await page.$$eval('#toast-stack .alert', ts => ts.length), 0, 'the errors dismissed at ' + size.name);

        // The switch clicked while the port field holds a port out of range: the save is refused,
        // and the switch and the fields show what the daemon holds, not what was clicked.
        await page.fill('#nfs-port', '99999');
        const [switched] = await Promise.all([
            page.waitForResponse(r => r.url().endsWith('/api/v1/nfs/config') && r.request().method() === 'PUT'),
            page.click('#nfs-enabled + .slider'),
        ]);
        checkEqual(switched.status(), 400, 'the switch\'s save refused at ' + size.name);
        checkEqual((await waitForToast(page, 'Invalid port')).text, (await switched.json()).error, 'the switch\'s toast gives the reason');
        check(await waitForPageIdle(page), 'NFS page handled the answers after the refused switch');
        const held = await (await context.request.get(api + '/nfs/config')).json();
        checkEqual([await page.isChecked('#nfs-enabled'), await page.inputValue('#nfs-port')], [held.enabled, String(held.global.nfs_port)],
            'after the refused save the switch and the port show what the daemon holds at ' + size.name);
        await page.click('#toast-stack .alert-danger .toast-close');
        checkEqual(page.errors, [], 'NFS page without script errors');
        await page.close();
    }
    // Toasts are one piece of every page: on each, at both sizes, a long error covers nothing.
    for (const size of SIZES) {
        for (const path of PAGES) {
            const page = await openPage(context, path, { width: size.width, height: size.height });
            check(await waitForPageIdle(page), path + ' loaded at ' + size.name);
            await page.evaluate(text => { showToast(text, 'danger'); showToast('Saved'); }, LONG_ERROR);
            checkEqual(await controlsUnderToasts(page), [], path + ': toasts cover no control at ' + size.name);
            checkEqual(page.errors, [], path + ' without script errors');
            await page.close();
        }
    }
}

// The boxes of the open dialog, the sidebar and its last entry, rounded to whole pixels.
async function layoutBoxes(page) {
    return page.evaluate(() => {
        const box = el => { const r = el.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
        const dialog = document.querySelector('.modal.show .modal-content');
        const entries = document.querySelectorAll('.sidebar .nav-item');
        return { dialog: dialog ? box(dialog) : null, sidebar: box(document.querySelector('.sidebar')), lastEntry: box(entries[entries.length - 1]) };
    });
}

const PORT_ERROR = 'Invalid port in global.nfs_port: 70000 (allowed 1-65535)';

// An error toast stays until it is closed whatever comes after it (the limit of toasts takes only
// those that fade anyway, and errors past it stack in a band that scrolls); errors kept on screen
// leave dialogs and the sidebar their size where no toast lies over them, and cover no control.
async function errorsStayAndLeaveTheLayout(context) {
    await context.clock.install();
    const sizes = [...SIZES, { name: '1024x768', width: 1024, height: 768 }];
    for (const size of sizes) {
        const page = await openPage(context, '/dashboard/nfs', { width: size.width, height: size.height });
        check(await waitForPageIdle(page), 'NFS page loaded at ' + size.name);
        const shown = () => page.$$eval('#toast-stack .alert', ts => ts.map(t => [t.className.replace('alert alert-', ''), t.textContent]));

        // Shown and read in one turn of the page: the clock runs between two calls from here,
        // and on a busy machine the successes may fade between them.
        const afterFour = await page.evaluate(text => {
            showToast(text, 'danger');
            for (let i = 1; i <= 4; i++) showToast('Saved ' + i);
            return Array.from(document.querySelectorAll('#toast-stack .alert'), t => [t.className.replace('alert alert-', ''), t.textContent]);
        }, PORT_ERROR);
        checkEqual(afterFour, [['danger', PORT_ERROR], ['success', 'Saved 2'], ['success', 'Saved 3'], ['success', 'Saved 4']],
            'four later toasts leave the error, the oldest success goes at ' + size.name);
        await page.evaluate(() => { for (let i = 1; i <= 5; i++) showToast('Error ' + i, 'danger'); });
        await context.clock.runFor(LONG_AFTER_MS);
        checkEqual((await shown()).map(t => t[1]), [PORT_ERROR, 'Error 1', 'Error 2', 'Error 3', 'Error 4', 'Error 5'],
            'errors past the limit all stay at ' + size.name);
        const band = await page.evaluate(() => {
            const stack = document.getElementById('toast-stack');
            const s = stack.getBoundingClientRect(), last = stack.lastElementChild.getBoundingClientRect();
            return { inView: last.top >= s.top - 1 && last.bottom <= s.bottom + 1, scrolls: getComputedStyle(stack).overflowY };
        });
        check(band.inView, 'the newest error is in view at ' + size.name);
        checkEqual(band.scrolls, 'auto', 'the band scrolls to the errors it has no room for at ' + size.name);
        for (const close of await page.$$('#toast-stack .alert .toast-close')) await close.click();

        // The same dialog and sidebar without toasts and with four kept errors.
        await page.click('button:text-is("Add Export")');
        await page.locator('#add-export-modal.show').waitFor();
        const before = await layoutBoxes(page);
        await page.evaluate(text => { for (let i = 0; i < 4; i++) showToast(text, 'danger'); }, PORT_ERROR);
        const after = await layoutBoxes(page);
        checkEqual(await controlsUnderToasts(page), [], 'four errors cover no control of the dialog or the sidebar at ' + size.name);
        await screenshot(page, 'nfs-kept-errors-' + size.name);
        if (size.width >= 1440) {
            checkEqual(after.dialog, before.dialog, 'a dialog beside the errors keeps its size and place at ' + size.name);
            checkEqual([after.sidebar, after.lastEntry], [before.sidebar, before.lastEntry], 'the sidebar keeps its height and its last entry at ' + size.name);
        } else if (size.width > 768) {
            // The dialog lies over the band's column: it ends above the errors.
            const band = await page.$eval('#toast-stack', s => s.getBoundingClientRect().top);
            check(after.dialog[1] + after.dialog[3] <= band + 1, 'a dialog over the band\'s column ends above it at ' + size.name);
        }
        await page.keyboard.press('Escape');
        const sidebarNow = await layoutBoxes(page);
        if (size.width >= 1440) checkEqual(sidebarNow.lastEntry, before.lastEntry, 'the sidebar\'s last entry stays in view with the errors at ' + size.name);
        checkEqual(page.errors, [], 'NFS page without script errors at ' + size.name);
        await page.close();
    }
}

// Exports whose clients are network addresses, beside long paths that take the table's room.
async function clientsStayWhole(context) {
    const api = args.base + '/api/v1';
    const addresses = ['10.0.0.0/8', '192.168.100.0/24', '2001:db8::/32', '172.16.0.1'];
    const path = '/srv/' + 'archive-of-measurements-'.repeat(6);
    const added = await context.request.post(api + '/nfs/exports', { data: { export_id: 9, path, pseudo_path: path,
        nfs_v3: true, nfs_v4: true, clients: addresses.map(a => ({ clients: a, access_type: 'RW', root_squash: true })) } });
    check(added.ok(), 'export stored (' + added.status() + ')');
    for (const size of SIZES) {
        const page = await openPage(context, '/dashboard/nfs', { width: size.width, height: size.height });
        check(await waitForPageIdle(page), 'NFS page loaded at ' + size.name);
        await page.locator('#exports-table td', { hasText: addresses[0] }).waitFor();
        // Lines each address is laid out on: the boxes of its text, counted by their tops.
        const lines = await page.evaluate(addresses => {
            const cell = Array.from(document.querySelectorAll('#exports-table td')).find(td => td.textContent.includes(addresses[0]));
            const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
            const texts = [];
            for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n);
            return addresses.map(address => {
                const node = texts.find(t => t.data.includes(address));
                if (!node) return address + ' not found';
                const range = document.createRange();
                const at = node.data.indexOf(address);
                range.setStart(node, at);
                range.setEnd(node, at + address.length);
                return new Set(Array.from(range.getClientRects(), r => Math.round(r.top))).size;
            });
        }, addresses);
        checkEqual(lines, addresses.map(() => 1), 'each address on one line at ' + size.name + ' (' + addresses.join(' ') + ')');
        await screenshot(page, 'nfs-clients-' + size.name);
        checkEqual(page.errors, [], 'NFS page without script errors');
        await page.close();
    }
}

run(async context => {
    if (args.case === 'status') await endpointStatus(context);
    else if (args.case === 'apply') await applyFailure(context);
    else if (args.case === 'errors') await errorsStayClearOfControls(context);
    else if (args.case === 'clients') await clientsStayWhole(context);
    else if (args.case === 'kept-errors') await errorsStayAndLeaveTheLayout(context);
    else check(false, 'unknown case ' + args.case);
});
