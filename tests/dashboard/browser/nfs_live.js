// The NFS page against the daemon's own routes:
//   --case status  the endpoint's real state (/api/v1/nfs/status) beside the Enable switch, with
//                  what starts it (the --nfs option); the switch changes the configuration only
//   --case apply   "Apply & Reload" shows the route's whole answer: its cause and whether the
//                  configuration file was written (--conf FILE: the daemon's --ganesha-conf)
'use strict';
const fs = require('fs');
const { args, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, waitForToast, run } = require('./harness');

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

run(async context => {
    if (args.case === 'status') await endpointStatus(context);
    else if (args.case === 'apply') await applyFailure(context);
    else check(false, 'unknown case ' + args.case);
});
