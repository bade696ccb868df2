// The storage, overview and databases pages against the daemon's own routes: tenant figures and
// the "Add Tenant" dialog, the data-source table with its Add, Test and Delete buttons.
'use strict';
const { args, waitUntil, check, checkEqual, openPage, screenshot, waitForToast, run } = require('./harness');

const sqlitePath = args.sqlite;

run(async context => {
    const page = await openPage(context, '/dashboard/storage');
    await page.click('text=Add Tenant');
    await page.fill('#tenant-id', 'acme');
    await page.fill('#tenant-name', 'Acme <Labs>');
    await page.click('#add-tenant-modal button.btn-primary');
    await waitForToast(page, 'Tenant created');
    await page.locator('#tenants-table td', { hasText: 'acme' }).first().waitFor();
    check(await page.locator('#tenants-table td', { hasText: 'Acme <Labs>' }).count() === 1, 'tenant name shown as text');
    const tenants = await (await page.request.get(args.base + '/api/v1/tenants')).json();
    checkEqual(await page.textContent('#tenant-count'), String(tenants.length), 'tenant count from the tenant routes');
    check(/^\d+(\.\d+)? (B|KB|MB|GB|TB)$/.test(await page.textContent('#storage-used')), 'storage used formatted');
    await screenshot(page, 'storage');
    await page.close();

    const overview = await openPage(context, '/dashboard');
    await waitUntil(async () => (await overview.textContent('#tenant-count')) !== '-');
    checkEqual(await overview.textContent('#tenant-count'), String(tenants.length), 'overview shows the same tenant count');
    await overview.close();

    const db = await openPage(context, '/dashboard/databases');
    await db.click('text=Add Source');
    await db.fill('#src-id', 'notes');
    await db.fill('#src-name', 'Notes <db>');
    await db.fill('#src-path', sqlitePath);
    await db.click('#add-source-modal button.btn-primary');
    await waitForToast(db, 'Source added');
    const row = db.locator('#sources-table tr', { hasText: 'notes' });
    await row.waitFor();
    const cells = await row.locator('td').allTextContents();
    checkEqual(cells.slice(0, 2), ['notes', 'Notes <db>'], 'source row shows id and escaped name');
    check(/^\d+ \/ \d+$/.test(cells[3]), 'pool column shows in use over size');
    await row.locator('button', { hasText: 'Test' }).click();
    await waitForToast(db, 'Source notes is working');
    check(true, 'Test button reaches the test route');
    db.once('dialog', dialog => { checkEqual(dialog.message(), 'Delete source notes?', 'delete asks first'); dialog.accept(); });
    await row.locator('button', { hasText: 'Delete' }).click();
    await waitForToast(db, 'Source deleted');
    check(await waitUntil(async () => (await db.locator('#sources-table tr', { hasText: 'notes' }).count()) === 0), 'deleted source leaves the table');
    checkEqual(db.errors, [], 'no script errors');
    await db.close();
});
