// The VirOzuzAvi page's "Create Sandbox" against a daemon whose docker client cannot make the
// container: the page says the sandbox's status and why, never that it was created, the
// sandbox's own route gives the same reason, and the table keeps both with its name.
'use strict';
const { args, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, run } = require('./harness');

run(async context => {
    const api = args.base + '/api/v1';
    const reason = args.reason;
    const page = await openPage(context, '/dashboard/virozuzavi');
    page.dialogs = [];
    page.on('dialog', async d => {
        page.dialogs.push(d.message());
        if (d.type() === 'prompt') await d.accept(d.defaultValue()); else await d.accept();
    });
    check(await waitForPageIdle(page), 'VirOzuzAvi page loaded its lists');

    await Promise.all([page.waitForEvent('load'), page.click('text=Create Sandbox')]);
    const sandboxes = (await (await context.request.get(api + '/sandboxes')).json()).sandboxes;
    checkEqual(sandboxes.length, 1, 'the route lists the sandbox');
    const id = sandboxes[0].id;
    checkEqual(page.dialogs, ['Sandbox name:', 'Docker image:', 'Sandbox ' + id + ' status: error - Docker create failed: ' + reason],
        'the create action reports the status and the reason');
    const shown = await (await context.request.get(api + '/sandboxes/' + id)).json();
    checkEqual([shown.status, shown.error], ['error', 'Docker create failed: ' + reason], 'the sandbox route keeps the reason');
    check(await waitUntil(async () => (await page.$$eval('#sandboxes-table tr td:first-child', tds => tds.map(t => t.textContent))).includes(id)),
        'the table lists the sandbox after the reload');
    // The row keeps what the alert said: the sandbox's name, its state and why.
    const row = await page.$$eval('#sandboxes-table tr', (rows, id) => {
        const r = rows.find(tr => tr.cells[0] && tr.cells[0].textContent === id);
        return r ? Array.from(r.cells).slice(0, 4).map(c => c.textContent) : [];
    }, id);
    checkEqual(row, [id, 'dev-sandbox', 'ubuntu:22.04', 'error' + 'Docker create failed: ' + reason],
        'the row shows the name, the state and the reason');
    check(await page.locator('#sandboxes-table .sandbox-reason', { hasText: reason }).isVisible(), 'the reason is shown in the table');
    checkEqual(page.errors, [], 'VirOzuzAvi without script errors');
    await screenshot(page, 'virozuzavi-sandbox-error');
    await page.close();
});
